#include "files/proxylist.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "files/textfile.h"

namespace files {

namespace {

// Sort weights: the class in the high bits, the character within it below.
constexpr std::uint32_t kClassBlank = 0x00000;
constexpr std::uint32_t kClassPunct = 0x10000;
constexpr std::uint32_t kClassDigit = 0x20000;
constexpr std::uint32_t kClassLetter = 0x30000;
// Letters beyond ASCII follow z: Latin-1 letters first, then the rest.
constexpr std::uint32_t kLatin1Letters = kClassLetter + 0x100;
constexpr std::uint32_t kOtherLetters = kClassLetter + 0x200;

constexpr std::uint32_t WeightOf(char32_t cp) {
  if (cp <= 32) return kClassBlank + cp;
  if (cp < 0x80) {
    if (cp >= '0' && cp <= '9') return kClassDigit + cp;
    if (cp >= 'A' && cp <= 'Z') return kClassLetter + (cp + ('a' - 'A'));
    if (cp >= 'a' && cp <= 'z') return kClassLetter + cp;
    return kClassPunct + cp;
  }
  if (cp <= 0xFF) {
    if (cp < 0xC0 || cp == 0xD7 || cp == 0xF7) return kClassPunct + cp;
    // U+00C0..U+00DE are the capitals of U+00E0..U+00FE.
    return kLatin1Letters + (cp <= 0xDE ? cp + 0x20 : cp);
  }
  return kOtherLetters + cp;
}

constexpr std::array<std::uint32_t, 128> kAsciiWeights = [] {
  std::array<std::uint32_t, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = WeightOf(c);
  return table;
}();

// The code point at text[pos] and its length, decoded as every text of the
// program is. Text here is UTF-8; a byte that starts no well-formed
// sequence counts as the Latin-1 character of its value, so that the order
// stays total, and an overlong form never passes for the ASCII character it
// spells.
char32_t CodePointAt(std::string_view text, std::size_t pos, std::size_t* length) {
  char32_t cp = 0;
  const std::size_t len = Utf8SequenceAt(text, pos, &cp);
  if (len == 0) {
    *length = 1;
    return static_cast<unsigned char>(text[pos]);
  }
  *length = len;
  return cp;
}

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

// Sorting a million lines calls CompareText some twenty million times, each
// chasing two pointers into the texts. Most of those calls are decided by
// the first few characters, so every line carries keys of its first
// sixteen characters' ranks, eight to an integer, compared as integers:
//
//   byte 7 (most significant)  ...  byte 0
//   rank of char 0, rank of char 1, ..., rank of char 7
//
//   rank 0      the line has ended (shorter lines sort first)
//   1..0xFE     an ASCII character, ranked by its sort weight (letters of
//               both cases share a rank)
//   0xFF        a non-ASCII byte: from here on only CompareText can tell,
//               and the rest of the key is 0xFF too
//
// (the second integer holds characters 8 to 15 the same way). When the
// first differing key byte is no 0xFF the keys decide; otherwise
// CompareText does.
constexpr std::array<std::uint8_t, 128> kAsciiRanks = [] {
  // The distinct weights in ascending order; a character's rank is its
  // weight's place among them, counted from 1.
  std::array<std::uint32_t, 128> distinct{};
  std::size_t count = 0;
  for (std::uint32_t weight : kAsciiWeights) {
    std::size_t at = 0;
    while (at < count && distinct[at] < weight) ++at;
    if (at < count && distinct[at] == weight) continue;
    for (std::size_t k = count; k > at; --k) distinct[k] = distinct[k - 1];
    distinct[at] = weight;
    ++count;
  }
  std::array<std::uint8_t, 128> ranks{};
  for (std::size_t c = 0; c < 128; ++c) {
    std::size_t at = 0;
    while (distinct[at] != kAsciiWeights[c]) ++at;
    ranks[c] = static_cast<std::uint8_t>(1 + at);
  }
  return ranks;
}();
static_assert(kAsciiRanks['a'] == kAsciiRanks['A'] && kAsciiRanks['.'] < kAsciiRanks['0'] &&
              kAsciiRanks['9'] < kAsciiRanks['a'] && kAsciiRanks[0] >= 1 &&
              kAsciiRanks['z'] < 0xFF);
constexpr std::uint8_t kRankOpen = 0xFF;

struct KeyedLine {
  std::uint64_t key;   // characters 0..7
  std::uint64_t key2;  // characters 8..15
  std::string_view text;
};

// The ranks of eight characters of text from `from` on; `open` carries a
// non-ASCII byte met before into the next call.
std::uint64_t RanksOf(std::string_view text, std::size_t from, bool& open) {
  std::uint64_t key = 0;
  for (std::size_t i = from; i < from + 8; ++i) {
    std::uint8_t rank = 0;
    if (open) {
      rank = kRankOpen;
    } else if (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      open = c >= 0x80;
      rank = open ? kRankOpen : kAsciiRanks[c];
    }
    key = (key << 8) | rank;
  }
  return key;
}

KeyedLine Keyed(std::string_view text) {
  bool open = false;
  const std::uint64_t key = RanksOf(text, 0, open);
  const std::uint64_t key2 = RanksOf(text, 8, open);
  return {key, key2, text};
}

// The byte of the key where a and b first differ (a != b).
std::uint8_t DifferingRank(std::uint64_t key, std::uint64_t other) {
  const int shift = 56 - (std::countl_zero(key ^ other) & ~7);
  return static_cast<std::uint8_t>(key >> shift);
}

bool KeyedLess(const KeyedLine& a, const KeyedLine& b) {
  // The first word that differs holds the first differing character.
  const bool first = a.key != b.key;
  const std::uint64_t ka = first ? a.key : a.key2;
  const std::uint64_t kb = first ? b.key : b.key2;
  if (ka != kb && DifferingRank(ka, kb) != kRankOpen && DifferingRank(kb, ka) != kRankOpen) {
    return ka < kb;
  }
  return CompareText(a.text, b.text) < 0;
}

// Lists this long are sorted in two halves at once, then merged; shorter
// ones take less time than starting a thread.
constexpr std::size_t kSortInTwoFrom = std::size_t{1} << 16;

// A stable sort by KeyedLess. The halves are each sorted stably and the
// merge puts the first half's element first among equal ones, so the order
// is exactly that of one stable sort of the whole.
void StableSortKeyed(std::vector<KeyedLine>& keyed) {
  if (keyed.size() < kSortInTwoFrom || std::thread::hardware_concurrency() < 2) {
    std::stable_sort(keyed.begin(), keyed.end(), KeyedLess);
    return;
  }
  const auto middle = keyed.begin() + static_cast<std::ptrdiff_t>(keyed.size() / 2);
  std::thread firstHalf;
  try {
    firstHalf =
        std::thread([&keyed, middle] { std::stable_sort(keyed.begin(), middle, KeyedLess); });
  } catch (const std::system_error&) {
    // No thread to spare: both halves here.
    std::stable_sort(keyed.begin(), middle, KeyedLess);
  }
  std::stable_sort(middle, keyed.end(), KeyedLess);
  if (firstHalf.joinable()) firstHalf.join();
  std::inplace_merge(keyed.begin(), middle, keyed.end(), KeyedLess);
}

// Sorts lines by CompareText and keeps the first of each run of equal ones,
// which gives the same list as adding them one by one to a SortedLineList.
void SortUnique(std::vector<std::string_view>& lines) {
  std::vector<KeyedLine> keyed;
  keyed.reserve(lines.size());
  for (std::string_view line : lines) keyed.push_back(Keyed(line));
  // Only the keyed copy is needed during the sort.
  std::vector<std::string_view>().swap(lines);
  StableSortKeyed(keyed);
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    // Different keys never belong to equal lines: ASCII characters of
    // different ranks differ, and no other character equals an ASCII one.
    if (i > 0 && keyed[i].key == keyed[i - 1].key && keyed[i].key2 == keyed[i - 1].key2 &&
        CompareText(keyed[i].text, keyed[i - 1].text) == 0) {
      continue;
    }
    lines.push_back(keyed[i].text);
  }
}

// The lines joined with CR LF and trimmed, built in one buffer.
std::string JoinTrimmed(const std::vector<std::string_view>& lines) {
  std::string text = JoinLines(lines);
  const std::string_view trimmed = Trim(text);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - text.data());
  text.resize(begin + trimmed.size());
  text.erase(0, begin);
  return text;
}

}  // namespace

int CompareText(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    std::uint32_t wa;
    std::uint32_t wb;
    if (ca < 0x80 && cb < 0x80) {
      if (ca == cb) {
        ++i, ++j;
        continue;
      }
      wa = kAsciiWeights[ca];
      wb = kAsciiWeights[cb];
      ++i, ++j;
    } else {
      std::size_t la;
      std::size_t lb;
      wa = WeightOf(CodePointAt(a, i, &la));
      wb = WeightOf(CodePointAt(b, j, &lb));
      i += la, j += lb;
    }
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  const bool aLeft = i < a.size();
  const bool bLeft = j < b.size();
  return static_cast<int>(aLeft) - static_cast<int>(bLeft);
}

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

std::string LoadList(const std::vector<std::string>& paths) {
  // Every file is read whole; the lines point into these texts.
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  std::vector<std::string_view> lines;
  for (const std::string& path : paths) {
    texts.push_back(ReadTextFile(path));
  }
  for (const std::string& text : texts) {
    ForEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  }
  SortUnique(lines);
  return JoinTrimmed(lines);
}

std::vector<std::string_view> FindAddressItems(std::string_view line) {
  std::vector<std::string_view> items;
  ForEachItem(line, [&](std::string_view item) { items.push_back(item); });
  return items;
}

std::string ParseProxies(std::string_view text, const std::function<void()>& betweenLines) {
  std::vector<std::string_view> entries;
  // Entries of several items are new texts; a deque never moves its
  // elements, so views into them stay valid.
  std::deque<std::string> joined;
  std::vector<std::string_view> items;
  ForEachLine(text, [&](std::string_view line) {
    if (betweenLines) betweenLines();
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
  SortUnique(entries);
  return JoinTrimmed(entries);
}

}  // namespace files
