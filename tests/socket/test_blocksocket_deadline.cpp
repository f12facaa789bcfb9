// The socket's deadline: every wait it makes, whatever timeout the call
// was given, ends when the deadline comes, with 10060; without one the
// timeouts work as they always have (the other socket tests).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "common/deadline.h"
#include "net/socket/tcpblocksocket.h"
#include "socket/step_script.h"
#include "support/blocksocket_connect.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/scriptserver.h"

namespace {

using zentrelix::test::Clock;
using zentrelix::test::ConnectTo;
using zentrelix::test::ElapsedMs;
using zentrelix::test::PrintTo;
using zentrelix::test::RowName;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;
using zentrelix::test::TFullListener;

// Each call below is given a minute; the deadline comes after kDeadlineMs.
// A call that ends within kBoundMs was cut by it, on however busy a machine.
constexpr std::int32_t kLongMs = 60000;
constexpr std::int32_t kDeadlineMs = 300;
constexpr long kBoundMs = 10000;

struct TWaitCase {
  const char* name;
  std::function<void(TTCPBlockSocket&)> call;
};

class DeadlineWait : public ::testing::TestWithParam<TWaitCase> {};

// The peer sends one byte every 100 ms, for far longer than the bound: a
// wait per packet would be renewed by each of them.
TEST_P(DeadlineWait, EndsTheCallWhateverItsTimeout) {
  ScriptServer server([](ScriptPeer& peer) { peer.Trickle(std::string(200, 'a'), 100); });
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  sock.SetDeadline(TDeadline::In(kDeadlineMs));
  const auto start = Clock::now();
  GetParam().call(sock);
  const long took = ElapsedMs(start);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT) << sock.LastErrorDesc();
  EXPECT_LT(took, kBoundMs);
  EXPECT_GE(took, kDeadlineMs - 50) << "ended before the deadline";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DeadlineWait,
    ::testing::Values(
        TWaitCase{"RecvString", [](TTCPBlockSocket& s) { s.RecvString(kLongMs); }},
        TWaitCase{"RecvTerminated", [](TTCPBlockSocket& s) { s.RecvTerminated(kLongMs, "\n"); }},
        TWaitCase{"RecvBufferStr", [](TTCPBlockSocket& s) { s.RecvBufferStr(1000, kLongMs); }},
        TWaitCase{"RecvStreamRaw",
                  [](TTCPBlockSocket& s) {
                    std::string all;
                    s.RecvStreamRaw(all, kLongMs);
                  }},
        TWaitCase{"RecvBytes",
                  [](TTCPBlockSocket& s) {
                    for (int i = 0; i < 1000 && s.LastError() == 0; ++i) s.RecvByte(kLongMs);
                  }},
        TWaitCase{"RecvPackets",
                  [](TTCPBlockSocket& s) {
                    for (int i = 0; i < 1000 && s.LastError() == 0; ++i) s.RecvPacket(kLongMs);
                  }}),
    RowName<TWaitCase>);

TEST(Deadline, CanReadAndPeekEndAtTheDeadline) {
  ScriptServer server(steps::Play({steps::Hold(30000)}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  sock.SetDeadline(TDeadline::In(kDeadlineMs));
  auto start = Clock::now();
  EXPECT_FALSE(sock.CanRead(kLongMs));
  EXPECT_LT(ElapsedMs(start), kBoundMs);
  // Once it has passed, a wait fails at once and says why.
  start = Clock::now();
  EXPECT_FALSE(sock.CanRead(kLongMs));
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_EQ(sock.PeekByte(kLongMs), 0);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_LT(ElapsedMs(start), kBoundMs);
}

TEST(Deadline, BytesAlreadyThereAreNotReadOnceItHasPassed) {
  ScriptServer server(steps::Play({steps::Send("early\r\n"), steps::Hold(30000)}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  ASSERT_TRUE(sock.CanRead(5000));
  sock.SetDeadline(TDeadline(Clock::now() - std::chrono::milliseconds(1)));
  EXPECT_EQ(sock.RecvString(kLongMs), "");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
}

TEST(Deadline, ALaterDeadlineLeavesAShorterTimeout) {
  ScriptServer server(steps::Play({steps::Hold(30000)}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  sock.SetDeadline(TDeadline::In(kLongMs));
  const auto start = Clock::now();
  EXPECT_EQ(sock.RecvPacket(kDeadlineMs), "");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_LT(ElapsedMs(start), kBoundMs);
}

TEST(Deadline, EndsASendThePeerNeverReads) {
  std::atomic<bool> done{false};
  ScriptServer server([&done](ScriptPeer& peer) {
    const int size = 4096;
    ::setsockopt(peer.Handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    peer.WaitUntil([&done] { return done.load(); }, 30000);
  });
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  sock.SetDeadline(TDeadline::In(kDeadlineMs));
  const std::string body(16u * 1024u * 1024u, 'b');
  const auto start = Clock::now();
  const std::int32_t sent = sock.SendBuffer(body.data(), static_cast<std::int32_t>(body.size()));
  const long took = ElapsedMs(start);
  done.store(true);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_LT(sent, static_cast<std::int32_t>(body.size()));
  EXPECT_EQ(sock.SendCounter(), sent);
  EXPECT_LT(took, kBoundMs);
}

TEST(Deadline, EndsAConnectThatIsNeverAnswered) {
  TFullListener listener;
  if (!listener.Full()) GTEST_SKIP() << "could not fill the accept queue";
  TTCPBlockSocket sock;
  // As in the connect tests: the system's own retries must not end it.
  sock.SetOnCreateSocket([](TBlockSocket* s) {
    const int retries = 127;
    ::setsockopt(s->Socket(), IPPROTO_TCP, TCP_SYNCNT, &retries, sizeof retries);
  });
  for (const std::int32_t connectionTimeout : {0, kLongMs}) {
    SCOPED_TRACE(connectionTimeout);
    sock.CloseSocket();
    sock.SetConnectionTimeout(connectionTimeout);
    sock.SetDeadline(TDeadline::In(kDeadlineMs));
    const auto start = Clock::now();
    sock.Connect("127.0.0.1", listener.Port());
    EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
    EXPECT_LT(ElapsedMs(start), kBoundMs);
  }
}

TEST(Deadline, PassedBeforeTheConnectNeverConnects) {
  ScriptServer server(steps::Play({steps::Hold(1000)}));
  TTCPBlockSocket sock;
  sock.SetDeadline(TDeadline(Clock::now() - std::chrono::milliseconds(1)));
  sock.Connect(server.Host(), server.PortText());
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  server.Finish();
  EXPECT_EQ(server.Accepted(), 0);
}

// The roads: every answer step of a SOCKS server or a proxy gets the full
// step timeout of its own, the deadline cuts all of them together.
TEST(Deadline, EndsATunnelAnswerThatNeverEnds) {
  ScriptServer server([](ScriptPeer& peer) {
    if (peer.ReadHead().empty()) return;
    peer.Send("HTTP/1.1 200 Connection established\r\n");
    for (int i = 0; i < 300 && peer.Open(); ++i) {
      peer.Idle(50);
      if (!peer.Send("X-Pad: " + std::to_string(i) + "\r\n")) return;
    }
  });
  TTCPBlockSocket sock;
  sock.SetHTTPTunnelIP(server.Host());
  sock.SetHTTPTunnelPort(server.PortText());
  sock.SetHTTPTunnelTimeout(kLongMs);
  sock.SetDeadline(TDeadline::In(kDeadlineMs));
  const auto start = Clock::now();
  sock.Connect("target.invalid", "443");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_LT(ElapsedMs(start), kBoundMs);
}

TEST(Deadline, EndsASocksNegotiationOfLateSteps) {
  // The greeting is answered at once, the request far beyond the bound:
  // the deadline set before the connect covers the later step as well.
  ScriptServer server([](ScriptPeer& peer) {
    if (peer.Read(3).size() != 3) return;
    if (!peer.Send(std::string("\x05\x00", 2))) return;
    if (peer.Read(10).size() != 10) return;
    peer.Idle(static_cast<int>(kBoundMs) + 5000);
    peer.Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
  });
  TTCPBlockSocket sock;
  sock.SetSocksIP(server.Host());
  sock.SetSocksPort(server.PortText());
  sock.SetSocksTimeout(kLongMs);
  sock.SetDeadline(TDeadline::In(kDeadlineMs));
  const auto start = Clock::now();
  sock.Connect("127.0.0.1", "80");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_LT(ElapsedMs(start), kBoundMs);
}

}  // namespace
