#pragma once
// The upstream dialer: a connection to the client's target through one
// upstream proxy, made with the checker's own stack (TTCPBlockSocket
// through SOCKS4/5 or an HTTP CONNECT tunnel). It blocks: the fronts run
// it on the core's worker threads (TServerConnection::Offload).

#include <cstdint>
#include <string>

#include "gateway/pool.h"

enum class DialFailure : std::uint8_t {
  None,
  Refused,      // the upstream itself could not be reached
  TimedOut,     // no answer within the dial's time
  Negotiation,  // the SOCKS or CONNECT negotiation failed or was refused
};

struct TDialResult {
  DialFailure Failure = DialFailure::None;
  // The connected socket, owned by the caller; -1 on failure.
  int Fd = -1;
  // Bytes of the target the negotiation read past its answer.
  std::string Leftover;
  // The upstream's CONNECT status (0 when none came) or SOCKS reply code
  // (-1 when none came).
  int Code = 0;
  // The failure in words, never with a credential.
  std::string ErrorText;
};

// Sends a request head in absolute form to an HTTP upstream itself and,
// with `awaitStatus`, reads on until its answer's status line has come: an
// answer 407, 502, 503 or 504 is the upstream's failure (Negotiation, the
// status in Code), and the bytes read are the Leftover for the client.
// All of it within `timeoutMs`.
TDialResult ForwardThroughHttp(const TUpstream& upstream, const std::string& head, bool awaitStatus,
                               std::int32_t timeoutMs);

// Connects to host:port through the upstream, all of it within `timeoutMs`.
// A host name goes to a SOCKS upstream unresolved.
TDialResult DialUpstream(const TUpstream& upstream, const std::string& host,
                         const std::string& port, std::int32_t timeoutMs);
