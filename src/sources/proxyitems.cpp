#include "sources/proxyitems.h"

#include <algorithm>
#include <deque>

#include "common/iptext.h"
#include "common/text.h"
#include "files/proxylist.h"
#include "files/textorder.h"

namespace files {

namespace {

constexpr std::size_t kMaxPortDigits = 9;
constexpr std::size_t kMaxCheckedPortDigits = 5;
constexpr unsigned kMaxPort = 65535;

struct Span {
  std::size_t begin;
  std::size_t end;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A port the check takes in the forms with credentials or brackets: 1 to
// 65535 in at most five digits. An item with any other port would be
// refused there, so it is not kept in those forms.
bool IsCheckedPort(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxCheckedPortDigits) return false;
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= kMaxPort;
}

// "[v6]:port" beginning at pos; *end receives where it stops. The address
// is read by the rule the proxy-line reader uses, zone included, so every
// item kept here is one a check can go to.
bool BracketItemAt(std::string_view line, std::size_t pos, std::size_t* end) {
  const auto close = line.find(']', pos + 1);
  if (close == std::string_view::npos || !IsIPv6Literal(line.substr(pos + 1, close - pos - 1)))
    return false;
  std::size_t at = close + 1;
  if (at >= line.size() || line[at] != ':') return false;
  const std::size_t portStart = ++at;
  while (at < line.size() && at - portStart < kMaxPortDigits && IsDigit(line[at])) ++at;
  if (!IsCheckedPort(line.substr(portStart, at - portStart))) return false;
  *end = at;
  return true;
}

bool EndsCredentials(char c) {
  return static_cast<unsigned char>(c) <= 32 ||
         std::string_view("\"'`<>()[]{},;").find(c) != std::string_view::npos;
}

// Where the credentials before an item [begin, end) start, or `begin` when
// there are none. They may reach back to `floor`.
std::size_t CredentialsStart(std::string_view line, std::size_t begin, std::size_t end,
                             std::size_t floor) {
  if (begin == 0 || begin - 1 < floor || line[begin - 1] != '@') return begin;
  const std::string_view item = line.substr(begin, end - begin);
  if (!IsCheckedPort(item.substr(item.rfind(':') + 1))) return begin;
  std::size_t start = begin - 1;
  while (start > floor && !EndsCredentials(line[start - 1]) && line[start - 1] != '@') --start;
  std::string_view userInfo = line.substr(start, begin - 1 - start);
  // "scheme://" before them would make the item a URL of that scheme.
  if (const auto mark = userInfo.rfind("://"); mark != std::string_view::npos) {
    start += mark + 3;
    userInfo.remove_prefix(mark + 3);
  }
  const auto colon = userInfo.find(':');
  if (colon == std::string_view::npos || colon == 0) return begin;
  return start;
}

// An address-and-port item of the pattern that names a place a check can
// go to: no octet above 255, the port 1 to 65535. The others would cost a
// lookup of a name that is no name, or a check that cannot be made.
bool IsPossibleAddressItem(std::string_view item) {
  const auto colon = item.rfind(':');
  return IsIPv4Literal(item.substr(0, colon)) && IsCheckedPort(item.substr(colon + 1));
}

}  // namespace

std::vector<std::string_view> FindExtendedItems(std::string_view line) {
  std::vector<Span> spans;
  for (std::string_view item : FindAddressItems(line)) {
    if (!IsPossibleAddressItem(item)) continue;
    const auto begin = static_cast<std::size_t>(item.data() - line.data());
    spans.push_back({begin, begin + item.size()});
  }
  for (std::size_t pos = line.find('['); pos != std::string_view::npos;
       pos = line.find('[', pos + 1)) {
    std::size_t end = 0;
    if (BracketItemAt(line, pos, &end)) spans.push_back({pos, end});
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });

  std::vector<std::string_view> items;
  std::size_t floor = 0;
  for (const Span& span : spans) {
    if (span.begin < floor) continue;
    const std::size_t begin = CredentialsStart(line, span.begin, span.end, floor);
    items.push_back(line.substr(begin, span.end - begin));
    floor = span.end;
  }
  return items;
}

std::string ParseProxiesExtended(std::string_view text, const std::function<void()>& betweenLines) {
  std::vector<std::string> entries;
  ForEachLine(text, [&](std::string_view line) {
    if (betweenLines) betweenLines();
    const std::vector<std::string_view> items = FindExtendedItems(line);
    if (items.empty()) return;
    std::string entry;
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k > 0) entry.push_back('\r');
      entry.append(items[k]);
    }
    entries.push_back(std::move(entry));
  });
  // The order and the duplicates of Parse: the first of equal entries stays.
  std::stable_sort(entries.begin(), entries.end(), TextLess{});
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const std::string& a, const std::string& b) {
                              return CompareText(a, b) == 0;
                            }),
                entries.end());
  return std::string(Trim(JoinLines(entries)));
}

}  // namespace files
