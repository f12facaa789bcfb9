#pragma once
// The gateway's pool: the upstream proxies it forwards through, read from
// the checker's result files. The kind comes from the file's name:
//
//   http.txt, socks4.txt, socks5.txt   one proxy line a line (proxyline.h),
//                                      blank lines and "#" lines skipped
//   results.json                       JSON Lines records; "proxy" and
//                                      "kind" name the upstream, records
//                                      with "status" other than "good" are
//                                      skipped, "latency_ms" is kept
//
// A line's credentials are the upstream's: SOCKS5 user/password, the
// SOCKS4 user id, or the CONNECT tunnel's Basic credentials.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runconfig.h"

struct TUpstream {
  // The line as written (credentials included): what identifies it.
  std::string Line;
  ProxyKind Kind = ProxyKind::HTTP;
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  // As the check measured it; -1 when not known.
  std::int32_t LatencyMs = -1;
};

struct TPoolRead {
  std::vector<TUpstream> Upstreams;
  // What was passed over and why, one text each, never with a credential.
  std::vector<std::string> Problems;
};

// The kind a result file's name gives ("socks5.txt" in any folder);
// nullopt for results.json and any other name.
std::optional<ProxyKind> PoolFileKind(std::string_view path);

// Reads the text of one pool file named `path` (its name decides the
// form). Pure: no file is opened.
TPoolRead ReadPoolText(std::string_view path, std::string_view text);

// Reads every file in turn; a file that cannot be read, or whose name is
// none of the pool's, is a problem. An upstream named twice (same line and
// kind) is kept once.
TPoolRead LoadPool(const std::vector<std::string>& paths);
