#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/runconfig.h"

// " - socks5", " - socks4" or " - http": appended to the line in a result line.
std::string_view ResultSuffix(ProxyKind kind);
// "socks5", "socks4" or "http".
std::string_view KindName(ProxyKind kind);

// How much of the operator a proxy gives away, as a judge page sees it.
enum class Anonymity : std::uint8_t {
  Unknown,      // the judge, or the operator's own address, could not be read
  Transparent,  // the operator's own address reaches the judge
  Anonymous,    // it does not, but headers tell that a proxy was used
  Elite,        // neither
};
// "unknown", "transparent", "anonymous" or "elite".
std::string_view AnonymityName(Anonymity level);

// One good verdict: a line found good in one kind, and what the fetch that
// proved it showed.
struct CheckRecord {
  std::string Line;  // as the queue held it, untrimmed
  ProxyKind Kind = ProxyKind::HTTP;
  // From the start of the connect to the proxy until the whole answer was
  // read, and until the first packet of the answer arrived.
  int LatencyMs = 0;
  int FirstByteMs = 0;
  int Attempt = 1;  // the attempt that succeeded, from 1
  // With a judge: the address the judge saw the request come from ("" when
  // its page named none) and the anonymity level.
  bool Judged = false;
  std::string ExitIp;
  Anonymity Level = Anonymity::Unknown;

  // The line followed by its kind's suffix.
  std::string ResultLine() const;
};

// Host and port of a `ProxyLine`: split at the first colon, host trimmed, port
// untouched. Without a colon both are the whole line (the fetch then fails in
// the socket layer, which is the intended verdict for such a line).
struct ProxyAddress {
  std::string Host;
  std::string Port;
};
ProxyAddress SplitProxyLine(std::string_view line);
