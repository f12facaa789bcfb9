// The extended Parse on arbitrary text. Every item it keeps is one the
// check takes: the proxy-line reader accepts it, as the host, the port and
// the credentials the item shows (the port as a number: the reader writes
// it without leading zeros). Parse's output is a sorted list of entries
// without duplicates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "engine/check/proxyline.h"
#include "files/textorder.h"
#include "sources/proxyitems.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

unsigned long PortValue(std::string_view port) {
  Check(!port.empty() && port.size() <= 9);
  unsigned long value = 0;
  for (char c : port) {
    Check(c >= '0' && c <= '9');
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value;
}

// The item as its own text shows it: [user:pass@] then a.b.c.d:port or
// [v6]:port.
void CheckItem(std::string_view item) {
  std::string_view user;
  std::string_view password;
  std::string_view address = item;
  if (const auto at = item.find('@'); at != std::string_view::npos) {
    const std::string_view userInfo = item.substr(0, at);
    const auto colon = userInfo.find(':');
    Check(colon != std::string_view::npos && colon > 0);
    user = userInfo.substr(0, colon);
    password = userInfo.substr(colon + 1);
    address = item.substr(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    Check(close != std::string_view::npos);
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.find(':');
    Check(colon != std::string_view::npos);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }

  const ProxyTarget target = ParseProxyLine(item);
  Check(!target.Refused);
  Check(!target.OnlyKind);
  Check(target.Host == host);
  Check(PortValue(target.Port) == PortValue(port));
  Check(target.User == user);
  Check(target.Password == password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ForEachLine(text, [](std::string_view line) {
    for (std::string_view item : files::FindExtendedItems(line)) {
      // An item lies inside its line and holds no break.
      Check(item.data() >= line.data() && item.data() + item.size() <= line.data() + line.size());
      CheckItem(item);
    }
  });

  // Entries end at CR LF; the items of one entry are joined by a lone CR.
  const std::string parsed = files::ParseProxiesExtended(text);
  std::string_view rest = parsed;
  std::string_view previous;
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view entry = rest.substr(0, end);
    Check(!entry.empty());
    if (!first) Check(files::CompareText(previous, entry) < 0);
    previous = entry;
    first = false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }
  return 0;
}
