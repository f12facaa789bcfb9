#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The tag of the selected mode button; also the `ch_type` value of the settings file.
enum class CheckMode : int {
  ALL = 0,
  HTTP = 1,
  SOCKS4 = 2,
  SOCKS5 = 3,
  SOCKS45 = 4,
};

// The protocol of one check of a line.
enum class ProxyKind : int {
  SOCKS5 = 0,
  SOCKS4 = 1,
  HTTP = 2,
};

// " - socks5", " - socks4" or " - http": appended to the line in a result line.
std::string_view ResultSuffix(ProxyKind kind);

// Host and port of a `ProxyLine`: split at the first colon, host trimmed, port
// untouched. Without a colon both are the whole line (the fetch then fails in
// the socket layer, which is the intended verdict for such a line).
struct ProxyAddress {
  std::string Host;
  std::string Port;
};
ProxyAddress SplitProxyLine(std::string_view line);
