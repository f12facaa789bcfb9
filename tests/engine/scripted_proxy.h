// An HTTP proxy on 127.0.0.1 that answers every request from a script
// instead of forwarding it: reply i goes to the i-th request (the last
// reply repeats). It counts requests and keeps their first lines, so a test
// can tell how many fetches a check made and through which proxy. Each
// connection carries one request: the answer says "Connection: close", and
// the proxy closes once it has sent it and held the connection for holdMs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/scriptserver.h"

namespace zentrelix::test {

struct ScriptedReply {
  int status = 200;
  std::string body;
  int delayMs = 0;  // wait before answering
  // After `body`, this many more bytes of it, one every trickleMs; the
  // Content-Length announces them all.
  int trickleBytes = 0;
  int trickleMs = 0;
  // No Content-Length: the body ends with the close.
  bool closeFramed = false;
  // Silence after the answer, until this time has passed or the client has
  // closed; a request sent meanwhile on the connection is never answered.
  int holdMs = 0;
};

class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<ScriptedReply> replies);
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  std::uint16_t Port() const { return FServer.Port(); }
  std::string HostPort() const { return FServer.HostPort(); }
  int Requests() const { return FRequests.load(); }
  std::vector<std::string> RequestLines() const;

 private:
  void Answer(ScriptPeer& peer);

  std::vector<ScriptedReply> FReplies;
  std::atomic<int> FRequests{0};
  mutable std::mutex FMutex;
  std::vector<std::string> FRequestLines;
  // Last: its thread uses the members above until it is joined.
  ScriptServer FServer;
};

}  // namespace zentrelix::test
