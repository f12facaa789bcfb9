// The serving core with a handler of its own: what it closes past the cap
// (the connection waiting longest, never one writing its answer), its
// deadline from the accept, and its stop.
#include "server/servercore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/wait.h"

namespace {

using zentrelix::test::ConnectResult;
using zentrelix::test::ConnectTcp;
using zentrelix::test::Fd;
using zentrelix::test::RecvAtLeast;
using zentrelix::test::RecvToClose;
using zentrelix::test::SendAll;
using zentrelix::test::StaysSilent;
using zentrelix::test::WaitUntil;

constexpr int kWaitMs = 30'000;
// Far more than the system buffers between the two ends of a loopback
// connection: a client that does not read leaves the writer waiting.
constexpr std::size_t kFlood = 64u << 20;

// Answers the first byte it gets with kFlood bytes, then waits for the
// client to close.
TServerTask Flood(TServerConnection& conn) {
  std::string in;
  if (!co_await conn.ReadSome(in)) co_return;
  const std::string out(kFlood, 'x');
  if (!co_await conn.WriteAll(out)) co_return;
  while (co_await conn.ReadSome(in)) in.clear();
}

class ServerCoreTest : public testing::Test {
 protected:
  void StartServer(int cap, std::int32_t deadlineMs) {
    TServerOptions options;
    options.IP = "127.0.0.1";
    options.Port = "0";
    options.MaxConnections = cap;
    options.ConnectionDeadlineMs = deadlineMs;
    options.Threads = 1;
    FServer = std::make_unique<TServerCore>(options, Flood);
    ASSERT_TRUE(FServer->Start()) << FServer->ErrorText();
  }

  Fd Connect() {
    Fd fd;
    EXPECT_EQ(
        ConnectTcp("127.0.0.1", static_cast<std::uint16_t>(FServer->LocalPort()), kWaitMs, fd),
        ConnectResult::Connected);
    return fd;
  }

  // A connection whose answer is stuck in its writer: its client sent a
  // byte and reads only the first part of what comes back.
  Fd Writer() {
    Fd fd = Connect();
    EXPECT_TRUE(SendAll(fd.Get(), "w"));
    std::string some;
    EXPECT_TRUE(RecvAtLeast(fd.Get(), some, 1, kWaitMs));
    return fd;
  }

  static bool Closed(const Fd& fd) {
    std::string rest;
    return RecvToClose(fd.Get(), rest, kWaitMs);
  }

  std::unique_ptr<TServerCore> FServer;
};

TEST_F(ServerCoreTest, PastTheCapAWriterStaysAndTheLongestWaitingGoes) {
  StartServer(2, 60'000);
  Fd writer = Writer();
  Fd waiting = Connect();
  ASSERT_TRUE(WaitUntil([&] { return FServer->ActiveConnections() == 2; }));
  Fd newcomer = Connect();
  // The writer is older, but it is answering: the waiting one goes.
  EXPECT_TRUE(Closed(waiting));
  EXPECT_EQ(FServer->EvictedConnections(), 1u);
  EXPECT_TRUE(StaysSilent(newcomer.Get(), 50));
  ASSERT_TRUE(SendAll(newcomer.Get(), "w"));
  std::string some;
  EXPECT_TRUE(RecvAtLeast(newcomer.Get(), some, 1, kWaitMs));
  std::string more;
  EXPECT_TRUE(RecvAtLeast(writer.Get(), more, 1, kWaitMs));
}

TEST_F(ServerCoreTest, WhenEveryConnectionIsAnsweringTheNewcomerIsClosed) {
  StartServer(1, 60'000);
  Fd writer = Writer();
  Fd newcomer = Connect();
  EXPECT_TRUE(Closed(newcomer));
  EXPECT_EQ(FServer->EvictedConnections(), 0u);
  EXPECT_EQ(FServer->ActiveConnections(), 1);
  std::string more;
  EXPECT_TRUE(RecvAtLeast(writer.Get(), more, 1, kWaitMs));
}

TEST_F(ServerCoreTest, TheDeadlineFromTheAcceptEndsAWriterToo) {
  StartServer(4, 300);
  Fd writer = Writer();
  Fd silent = Connect();
  EXPECT_TRUE(Closed(silent));
  // The writer's client never reads on: only the deadline ends it.
  ASSERT_TRUE(WaitUntil([&] { return FServer->ActiveConnections() == 0; }));
}

TEST_F(ServerCoreTest, StopEndsEveryConnectionAndCountsStay) {
  StartServer(8, 60'000);
  Fd writer = Writer();
  Fd waiting = Connect();
  ASSERT_TRUE(WaitUntil([&] { return FServer->ActiveConnections() == 2; }));
  FServer->Stop();
  EXPECT_EQ(FServer->ActiveConnections(), 0);
  EXPECT_EQ(FServer->AcceptedConnections(), 2u);
  EXPECT_TRUE(Closed(waiting));
  Fd again;
  EXPECT_NE(
      ConnectTcp("127.0.0.1", static_cast<std::uint16_t>(FServer->LocalPort()), kWaitMs, again),
      ConnectResult::Connected);
}

}  // namespace
