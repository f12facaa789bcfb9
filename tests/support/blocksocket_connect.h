// Connects the block socket under test to a loopback fixture server, or
// to a listener that never completes a connect.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/socket/tcpblocksocket.h"
#include "support/loopback.h"
#include "support/scriptserver.h"

namespace zentrelix::test {

// Fails the test (and returns) when the server is not there or the connect
// does not succeed.
inline void ConnectTo(TTCPBlockSocket& sock, const ScriptServer& server) {
  ASSERT_TRUE(server.Listening());
  sock.Connect(server.Host(), server.PortText());
  ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
}

// A listener whose accept queue is full, so that Linux drops the SYN of
// every further connect and the connect neither succeeds nor fails.
class TFullListener {
 public:
  TFullListener() : FListen("127.0.0.1", 0) {
    // Fill the queue: connect until one connect does not complete.
    for (int i = 0; i < 16 && !FFull && FListen.Valid(); ++i) {
      Fd filler;
      FFull = ConnectTcp("127.0.0.1", FListen.Port(), 200, filler) == ConnectResult::TimedOut;
      FFillers.push_back(std::move(filler));
    }
  }
  bool Full() const { return FFull; }
  std::string Port() const { return FListen.PortText(); }

 private:
  LoopbackSocket FListen;
  bool FFull = false;
  std::vector<Fd> FFillers;
};

}  // namespace zentrelix::test
