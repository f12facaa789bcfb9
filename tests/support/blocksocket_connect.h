// Connects the block socket under test to a loopback fixture server.
#pragma once

#include <gtest/gtest.h>

#include "net/socket/tcpblocksocket.h"
#include "support/scriptserver.h"

namespace zentrelix::test {

// Fails the test (and returns) when the server is not there or the connect
// does not succeed.
inline void ConnectTo(TTCPBlockSocket& sock, const ScriptServer& server) {
  ASSERT_TRUE(server.Listening());
  sock.Connect(server.Host(), server.PortText());
  ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
}

}  // namespace zentrelix::test
