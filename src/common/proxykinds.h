// The domain's words for what is checked: the mode a run is in, the
// protocol of one check of a line, and the good lists a run fills. The
// files layer (the settings file, the result files), the engine and both
// front ends speak them.
#pragma once

#include <string>
#include <vector>

// The tag of the selected mode button; also the `ch_type` value of the settings file.
enum class CheckMode : int {
  ALL = 0,
  HTTP = 1,
  SOCKS4 = 2,
  SOCKS5 = 3,
  SOCKS45 = 4,
};
inline constexpr int kCheckModeCount = 5;  // tags 0..4

// The protocol of one check of a line.
enum class ProxyKind : int {
  SOCKS5 = 0,
  SOCKS4 = 1,
  HTTP = 2,
};

// The proxy lines found good, one ordered list per protocol.
struct GoodLists {
  std::vector<std::string> GoodHttp;
  std::vector<std::string> GoodSocks4;
  std::vector<std::string> GoodSocks5;

  const std::vector<std::string>& List(ProxyKind kind) const;
  std::vector<std::string>& List(ProxyKind kind);
};
