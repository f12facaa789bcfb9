#include "lab/httptext.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zentrelix::lab {
namespace {

// Maps ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips spaces and control bytes from both ends. The cast to unsigned keeps bytes from 0x80 up,
// which a signed char would make negative and so strip. The result still points into the caller's
// text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal gets no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool ContainsNoCase(std::string_view text, std::string_view token) {
  // Without this line an empty token in an empty text would fail, since std::search then returns
  // begin, which equals end.
  if (token.empty()) return true;
  auto it = std::search(text.begin(), text.end(), token.begin(), token.end(),
                        [](char x, char y) { return Lower(x) == Lower(y); });
  return it != text.end();
}

std::optional<std::string> RequestHead::Field(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (EqualsNoCase(key, name)) return value;
  return std::nullopt;
}

// Looks at every field of that name, whereas Field stops at the first. The token may stand
// anywhere in the value, so "close" is found in "keep-alive, close".
bool RequestHead::FieldContains(std::string_view name, std::string_view token) const {
  for (const auto& [key, value] : fields)
    if (EqualsNoCase(key, name) && ContainsNoCase(value, token)) return true;
  return false;
}

std::size_t FindHeadEnd(std::string_view buffer) {
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // Each line feed is tested for an empty line right after it, so mixed line ends work too. In
    // "A\r\n\r\n" the one at index 2 is followed by "\r\n", and the result is 5.
    if (buffer[i] != '\n') continue;
    if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return i + 2;
    if (i + 2 < buffer.size() && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

bool ParseRequestHead(std::string_view head, RequestHead& out) {
  // Clears what an earlier parse left, so a reused object does not collect old fields.
  out = RequestHead{};
  bool first = true;
  while (!head.empty()) {
    std::size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line.empty()) continue;  // tolerated blank lines before the request line
      first = false;
      std::size_t s1 = line.find(' ');
      // Without a first space s2 becomes npos as well, and the one test below covers both cases.
      std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
      if (s1 == 0 || s2 == std::string_view::npos) return false;
      out.method = std::string(line.substr(0, s1));
      out.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
      out.version = std::string(Trim(line.substr(s2 + 1)));
      if (out.target.empty() || out.version.rfind("HTTP/", 0) != 0) return false;
      continue;
    }
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // A line without a colon is skipped and does not fail the head.
    if (colon == std::string_view::npos) continue;
    out.fields.emplace_back(std::string(Trim(line.substr(0, colon))),
                            std::string(Trim(line.substr(colon + 1))));
  }
  // Still true here means that the head was empty or held only blank lines.
  return !first;
}

// Accepts 1 to 65535 with nothing before or after the digits. The wider type matters: 70000 is
// refused by the range test instead of wrapping to 4464. On failure port keeps its old value.
bool ParsePort(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size() || value == 0 || value > 65535)
    return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool SplitAuthority(std::string_view authority, std::uint16_t defaultPort, std::string& host,
                    std::uint16_t& port) {
  port = defaultPort;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, so the host is "::1" and rest is ":8080".
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && ParsePort(rest.substr(1), port);
  }
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(authority);
    return !host.empty();
  }
  host = std::string(authority.substr(0, colon));
  return !host.empty() && ParsePort(authority.substr(colon + 1), port);
}

bool SplitAbsoluteUrl(std::string_view url, std::string& authority, std::string& path) {
  std::size_t scheme = url.find("://");
  // The scheme must be exactly "http" in either case; "https" is refused.
  if (scheme == std::string_view::npos || !EqualsNoCase(url.substr(0, scheme), "http"))
    return false;
  std::string_view rest = url.substr(scheme + 3);
  std::size_t slash = rest.find('/');
  // With no slash the whole rest is the authority, and the path becomes "/".
  authority = std::string(rest.substr(0, slash));
  path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
  return !authority.empty();
}

std::optional<LoopbackTarget> MakeLoopbackTarget(const in_addr& ip, std::uint16_t port) {
  if ((ntohl(ip.s_addr) >> 24) != 127) return std::nullopt;
  LoopbackTarget t;
  auto* sin = reinterpret_cast<sockaddr_in*>(&t.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  sin->sin_addr = ip;
  t.len = sizeof(sockaddr_in);
  return t;
}

std::optional<LoopbackTarget> MakeLoopbackTarget(const in6_addr& ip, std::uint16_t port) {
  if (IN6_IS_ADDR_V4MAPPED(&ip)) {
    in_addr v4;
    std::memcpy(&v4, ip.s6_addr + 12, 4);
    return MakeLoopbackTarget(v4, port);
  }
  if (!IN6_IS_ADDR_LOOPBACK(&ip)) return std::nullopt;
  LoopbackTarget t;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_addr = ip;
  t.len = sizeof(sockaddr_in6);
  return t;
}

std::optional<LoopbackTarget> MakeLoopbackTarget(std::string_view host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Names other than localhost are refused rather than resolved: the lab
  // never consults the machine's resolver.
  std::string text = EqualsNoCase(host, "localhost") ? std::string("127.0.0.1") : std::string(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return MakeLoopbackTarget(v4, port);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return MakeLoopbackTarget(v6, port);
  return std::nullopt;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace zentrelix::lab
