// Small text helpers of the lab: request heads, loopback targets, Base64.
// Kept free of I/O so the protocol handlers stay short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace zentrelix::lab {

// One parsed request head: request line and header fields as received.
struct RequestHead {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> fields;

  // Value of the first field of that name (ASCII case ignored).
  std::optional<std::string> Field(std::string_view name) const;
  bool FieldContains(std::string_view name, std::string_view token) const;
};

// Offset just past the blank line that ends a head ("\r\n\r\n" or "\n\n"),
// or npos while the head is incomplete.
std::size_t FindHeadEnd(std::string_view buffer);

// Parses the head in buffer[0, headEnd). False on a malformed request line.
bool ParseRequestHead(std::string_view head, RequestHead& out);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool ContainsNoCase(std::string_view text, std::string_view token);

// A target the lab's proxies may reach. Only loopback addresses qualify:
// the lab must never become an open relay towards the outside.
struct LoopbackTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// host is an IP literal (brackets allowed for IPv6) or "localhost".
std::optional<LoopbackTarget> MakeLoopbackTarget(std::string_view host, std::uint16_t port);
std::optional<LoopbackTarget> MakeLoopbackTarget(const in_addr& ip, std::uint16_t port);
std::optional<LoopbackTarget> MakeLoopbackTarget(const in6_addr& ip, std::uint16_t port);

// "host:port", "[v6]:port" or "host" (port from defaultPort).
bool SplitAuthority(std::string_view authority, std::uint16_t defaultPort, std::string& host,
                    std::uint16_t& port);

// "http://host[:port]/path?q" into authority and origin-form target.
bool SplitAbsoluteUrl(std::string_view url, std::string& authority, std::string& path);

bool ParsePort(std::string_view text, std::uint16_t& port);

std::string Base64(std::string_view bytes);

}  // namespace zentrelix::lab
