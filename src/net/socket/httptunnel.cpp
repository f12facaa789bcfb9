#include "net/socket/httptunnel.h"

#include <cstdint>

#include "net/socket/base64.h"

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kStatusPrefix = "HTTP/";
// "HTTP/1.0 2" is 10 characters; the rule asks for more than 11 so that a
// bare "HTTP/1.0 20" with nothing after it does not count.
constexpr std::size_t kMinStatusLineLength = 12;
constexpr std::size_t kStatusDigitIndex = 9;

}  // namespace

std::string TunnelHostText(std::string_view host, bool isIPv6Literal) {
  if (isIPv6Literal) return "[" + std::string(host) + "]";
  return std::string(host);
}

bool IsSafeTunnelHost(std::string_view host) {
  // The explicit length of 3 keeps the null in the search set; a plain literal would end before
  // it.
  return host.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string BuildTunnelConnectLine(std::string_view host, std::string_view port) {
  std::string line = "CONNECT ";
  line += host;
  line += ':';
  line += port;
  line += " HTTP/1.0";
  line += kCRLF;
  return line;
}

std::string BuildTunnelAuthorizationLine(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  std::string line = "Proxy-Authorization: Basic ";
  line += Base64Encode(credentials);
  line += kCRLF;
  return line;
}

std::string BuildTunnelRequest(std::string_view host, std::string_view port, std::string_view user,
                               std::string_view password) {
  std::string request = BuildTunnelConnectLine(host, port);
  if (!user.empty()) request += BuildTunnelAuthorizationLine(user, password);
  request += kCRLF;
  return request;
}

std::optional<bool> TunnelStatusVerdict(std::string_view line) {
  if (line.size() < kMinStatusLineLength) return std::nullopt;
  if (line.substr(0, kStatusPrefix.size()) != kStatusPrefix) return std::nullopt;
  return line[kStatusDigitIndex] == '2';
}

std::optional<int> TunnelStatusCode(std::string_view line) {
  // Only the presence of a verdict counts, not its value: "HTTP/1.1 407" gives false and still
  // passes. The minimum length behind it keeps indexes 9 to 11 in range.
  if (!TunnelStatusVerdict(line)) return std::nullopt;
  int code = 0;
  for (std::size_t i = kStatusDigitIndex; i < kStatusDigitIndex + 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

bool IsTunnelHeaderEnd(std::string_view line) { return line.empty() || line == "\r"; }
