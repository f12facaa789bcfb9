// The proxy-line reader on arbitrary bytes. A refused line allows no kind
// and says why; a line taken names an address or host name and a port.
// A line read into a host, a port and credentials by the checked forms
// reads back the same when written again: as a URL with every byte of the
// credentials percent-encoded, and as user:pass@host:port where that form
// can carry them. Percent-decoding undoes percent-encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/iptext.h"
#include "engine/check/proxyline.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

// An IP address or a name of letters, digits, hyphens and dots.
bool IsCheckedHost(std::string_view host) {
  if (IsIPv6Literal(host)) return true;
  if (IsIPv4Literal(host) && host.find_first_of(" \t") == std::string_view::npos) return true;
  return !host.empty() && host.size() <= 254 && IsHostName(host) &&
         std::all_of(host.begin(), host.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
         });
}

// 1 to 65535 in decimal without leading zeros: the port as the checked
// forms give it back.
bool IsCheckedPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoi(std::string(port)) <= 65535;
}

std::string AddressText(const ProxyTarget& target) {
  const std::string host = IsIPv6Literal(target.Host) ? "[" + target.Host + "]" : target.Host;
  return host + ":" + target.Port;
}

void CheckSame(const ProxyTarget& again, const ProxyTarget& target) {
  Check(!again.Refused);
  Check(again.Host == target.Host);
  Check(again.Port == target.Port);
  Check(again.User == target.User);
  Check(again.Password == target.Password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const ProxyTarget target = ParseProxyLine(line);
  if (target.Refused) {
    // A refused line says why, and names no place to go.
    Check(!target.Faults.empty());
    Check(target.Host.empty() && target.Port.empty());
    for (ProxyKind kind : {ProxyKind::HTTP, ProxyKind::SOCKS4, ProxyKind::SOCKS5})
      Check(!target.Allows(kind));
    return 0;
  }
  Check(target.Faults.empty());
  Check(target.User.empty() ? target.Password.empty() : true);

  const auto decoded = PercentDecode(PercentEncode(line));
  Check(decoded && *decoded == line);

  // Every form a check takes names a host and a port it can go to.
  Check(IsCheckedHost(target.Host) && IsCheckedPort(target.Port));

  std::string url = "socks5://";
  if (!target.User.empty())
    url += PercentEncode(target.User) + ":" + PercentEncode(target.Password) + "@";
  url += AddressText(target);
  const ProxyTarget fromUrl = ParseProxyLine(url);
  CheckSame(fromUrl, target);
  Check(fromUrl.OnlyKind == ProxyKind::SOCKS5);

  // user:pass@host:port holds a user without ":", and no "://" that would
  // make it a URL; the line loses its outer blanks.
  const std::string userInfo = target.User + ":" + target.Password;
  if (!target.User.empty() && target.User.find(':') == std::string::npos &&
      userInfo.find("://") == std::string::npos &&
      static_cast<unsigned char>(target.User.front()) > 32) {
    const ProxyTarget fromAt = ParseProxyLine(userInfo + "@" + AddressText(target));
    CheckSame(fromAt, target);
    Check(fromAt.OnlyKind == std::nullopt);
  }
  return 0;
}
