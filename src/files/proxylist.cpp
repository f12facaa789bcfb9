#include "files/proxylist.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>

#include "common/largepages.h"
#include "common/sidebyside.h"
#include "common/text.h"
#include "files/errors.h"
#include "files/textfile.h"
#include "files/textorder.h"

namespace files {

namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether an item \d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\:\d{1,9} begins at
// pos; *end receives where it stops. The four address numbers are each
// followed by a separator, which is no digit, so a number's digits are the
// whole run from where it begins: backtracking never finds another way. The
// port is last and simply takes up to nine digits.
bool ItemAt(std::string_view line, std::size_t pos, std::size_t* end) {
  const std::size_t size = line.size();
  std::size_t at = pos;
  for (int group = 0; group < 4; ++group) {
    const std::size_t start = at;
    while (at < size && at - start < 3 && IsDigit(line[at])) ++at;
    if (at == start) return false;
    if (at >= size || line[at] != (group < 3 ? '.' : ':')) return false;
    ++at;
  }
  const std::size_t portStart = at;
  while (at < size && at - portStart < 9 && IsDigit(line[at])) ++at;
  if (at == portStart) return false;
  *end = at;
  return true;
}

// Calls visit(item) for each item of a line: the leftmost match, then the
// leftmost after its end, and so on.
template <typename Visit>
void ForEachItem(std::string_view line, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t end;
    if (IsDigit(line[pos]) && ItemAt(line, pos, &end)) {
      visit(line.substr(pos, end - pos));
      pos = end;
    } else {
      ++pos;
    }
  }
}

// "1.1.1.1:1" and a line break.
constexpr std::size_t kShortestTypicalLine = 11;

// The Parse entries of the lines of text, in order: a line's one item as a
// view into text, several joined by CR in a new text kept in `joined` (a
// deque never moves its elements, so views into them stay valid).
void CollectEntries(std::string_view text, const std::function<void()>* betweenLines,
                    std::vector<std::string_view>& entries, std::deque<std::string>& joined) {
  // Room for an entry per line of a typical list; untouched room costs no
  // memory, and the vector never moves while it fills.
  entries.reserve(text.size() / kShortestTypicalLine);
  AdviseLargePages(entries.data(), entries.capacity() * sizeof(std::string_view));
  std::vector<std::string_view> items;
  ForEachLine(text, [&](std::string_view line) {
    if (betweenLines) (*betweenLines)();
    items.clear();
    ForEachItem(line, [&](std::string_view item) { items.push_back(item); });
    if (items.empty()) return;
    if (items.size() == 1) {
      entries.push_back(items.front());
      return;
    }
    std::string& entry = joined.emplace_back();
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k > 0) entry.push_back('\r');
      entry.append(items[k]);
    }
    entries.push_back(entry);
  });
}

// Texts this long are parsed in two halves at once.
constexpr std::size_t kParseInTwoFromBytes = std::size_t{1} << 20;

// Where the first line that begins in the second half of text begins (the
// size of text when it is short or none does): the lines of the text are
// those of the two sides of this cut, in order.
std::size_t HalfwayLineStart(std::string_view text) {
  if (text.size() < kParseInTwoFromBytes) return text.size();
  std::size_t at = text.find_first_of("\r\n", text.size() / 2);
  if (at == std::string_view::npos) return text.size();
  // CR LF is one break: the cut never falls between them.
  if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
  return at + 1;
}

// Reads the files two at a time, in order. A file that cannot be read stops
// the load: files after it that no reader has begun are left alone, and its
// failure is the one thrown (every file before it has been read).
std::vector<std::string> ReadTextFiles(const std::vector<std::string>& paths,
                                       std::vector<std::size_t>& nulLines) {
  std::vector<std::string> texts(paths.size());
  nulLines.assign(paths.size(), 0);
  std::vector<std::exception_ptr> failures(paths.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> firstFailed{paths.size()};
  const auto read = [&] {
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= paths.size() || k > firstFailed.load()) return;
      try {
        texts[k] = ReadTextFile(paths[k], &nulLines[k]);
      } catch (...) {
        failures[k] = std::current_exception();
        std::size_t failed = firstFailed.load();
        while (k < failed && !firstFailed.compare_exchange_weak(failed, k)) {
        }
      }
    }
  };
  if (paths.size() > 1) {
    RunSideBySide(read, read);
  } else {
    read();
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return texts;
}

}  // namespace

bool SortedLineList::Add(std::string_view line) {
  auto at = std::lower_bound(
      FLines.begin(), FLines.end(), line,
      [](const std::string& have, std::string_view want) { return CompareText(have, want) < 0; });
  if (at != FLines.end() && CompareText(*at, line) == 0) return false;
  FLines.emplace(at, line);
  return true;
}

void SortedLineList::AddText(std::string_view text) {
  ForEachLine(text, [&](std::string_view line) { Add(line); });
}

std::string SortedLineList::Text() const { return JoinLines(FLines); }

std::string LoadList(const std::vector<std::string>& paths, std::vector<std::string>* cuts) {
  std::vector<std::size_t> nulLines;
  std::string text = SortedUniqueLinesText(ReadTextFiles(paths, nulLines));
  if (cuts) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      if (nulLines[k] != 0) cuts->push_back(FileNulCutMessage(paths[k], nulLines[k]));
    }
  }
  return text;
}

std::vector<std::string_view> FindAddressItems(std::string_view line) {
  std::vector<std::string_view> items;
  ForEachItem(line, [&](std::string_view item) { items.push_back(item); });
  return items;
}

std::string ParseProxies(std::string_view text, const std::function<void()>& betweenLines) {
  // The hook belongs to the caller's thread, so with a hook one pass does
  // every line there.
  const std::size_t cut = betweenLines ? text.size() : HalfwayLineStart(text);
  std::vector<std::vector<std::string_view>> entries(2);
  std::deque<std::string> joinedFirst;
  std::deque<std::string> joinedSecond;
  const std::function<void()>* hook = betweenLines ? &betweenLines : nullptr;
  const auto first = [&] { CollectEntries(text.substr(0, cut), hook, entries[0], joinedFirst); };
  const auto second = [&] { CollectEntries(text.substr(cut), hook, entries[1], joinedSecond); };
  if (cut < text.size()) {
    RunSideBySide(second, first);
  } else {
    first();
  }
  return SortedUniqueEntriesText(entries);
}

}  // namespace files
