// Connecting, waiting, timeouts, the peer's close, the stop flag and errors
// of the block socket, against loopback peers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "net/socket/tcpblocksocket.h"
#include "socket/step_script.h"
#include "support/blocksocket_connect.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/scriptserver.h"

namespace {

using zentrelix::test::Clock;
using zentrelix::test::ClosedPort;
using zentrelix::test::ConnectTo;
using zentrelix::test::ElapsedMs;
using zentrelix::test::LoopbackSocket;
using zentrelix::test::PrintTo;
using zentrelix::test::RowName;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;
using zentrelix::test::ScriptServerOptions;
using zentrelix::test::TFullListener;

constexpr int kReadTimeoutMs = 3000;

// Records every status report of a socket.
struct TStatusLog {
  std::vector<std::pair<THookSocketReason, std::string>> Reports;
  void Attach(TBlockSocket& sock) {
    sock.SetOnStatus([this](TBlockSocket*, THookSocketReason reason, const std::string& value) {
      Reports.emplace_back(reason, value);
    });
  }
  bool Has(THookSocketReason reason) const {
    for (const auto& r : Reports)
      if (r.first == reason) return true;
    return false;
  }
};

// --- connecting --------------------------------------------------------

TEST(Connect, IPv6LoopbackAndBack) {
  ScriptServer server(steps::Play({steps::Send("hi\r\n"), steps::Recv(5)}),
                      ScriptServerOptions{"::1"});
  if (!server.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  EXPECT_TRUE(sock.IP6used());
  EXPECT_EQ(sock.GetRemoteSinIP(), "::1");
  EXPECT_EQ(std::to_string(sock.GetRemoteSinPort()), server.PortText());
  EXPECT_EQ(sock.RecvString(kReadTimeoutMs), "hi");
  sock.SendString("back\n");
  EXPECT_EQ(sock.LastError(), 0);
  ASSERT_TRUE(server.WaitScriptsEnded(1, kReadTimeoutMs));
  EXPECT_EQ(server.Received(), "back\n");
}

TEST(Connect, LeadingZerosInAnIPv4LiteralAreDecimal) {
  // 127.0.0.010 is 127.0.0.10 as the IP text functions (and the SOCKS
  // requests) read it; read as octal it would be 127.0.0.8, where nothing
  // listens.
  const LoopbackSocket listener("127.0.0.10", 4);
  ASSERT_TRUE(listener.Valid());
  TTCPBlockSocket sock;
  sock.Connect("127.0.0.010", listener.PortText());
  ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
  EXPECT_EQ(sock.GetRemoteSinIP(), "127.0.0.10");
  EXPECT_FALSE(sock.IP6used());
}

TEST(Connect, HostNamePrefersIPv4) {
  ScriptServer server(steps::Play({steps::Hold(2000)}));
  TTCPBlockSocket sock;
  sock.Connect("localhost", server.PortText());
  ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
  EXPECT_FALSE(sock.IP6used());
  EXPECT_EQ(sock.GetRemoteSinIP(), "127.0.0.1");
}

struct TRefusedCase {
  const char* Name;
  std::int32_t ConnectionTimeout;
};

class RefusedConnect : public ::testing::TestWithParam<TRefusedCase> {};

TEST_P(RefusedConnect, ReportsRefusalAndKeepsTheHandle) {
  const ClosedPort port;
  TStatusLog log;  // outlives the socket, whose close still reports
  TTCPBlockSocket sock;
  sock.SetConnectionTimeout(GetParam().ConnectionTimeout);
  log.Attach(sock);
  sock.Connect("127.0.0.1", port.PortText());
  EXPECT_EQ(sock.LastError(), WSAECONNREFUSED);
  EXPECT_EQ(sock.LastErrorDesc(), "Connection refused");
  EXPECT_NE(sock.Socket(), kInvalidSocket);  // only a close closes it
  EXPECT_TRUE(log.Has(THookSocketReason::HR_Error));
  EXPECT_TRUE(log.Has(THookSocketReason::HR_Connect));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedConnect,
                         ::testing::Values(TRefusedCase{"SystemLimit", 0},
                                           TRefusedCase{"OwnLimit", 2000}),
                         RowName<TRefusedCase>);

TEST(Connect, ConnectionTimeoutEndsAnUnansweredConnect) {
  TFullListener listener;
  if (!listener.Full()) GTEST_SKIP() << "could not fill the accept queue";
  TTCPBlockSocket sock;
  // The system's own retries would give up after about two minutes, with
  // the same error; this many of them take hours, so only the socket's own
  // limit can end the connect while the test runs.
  bool retriesRaised = false;
  sock.SetOnCreateSocket([&retriesRaised](TBlockSocket* s) {
    const int retries = 127;
    retriesRaised =
        ::setsockopt(s->Socket(), IPPROTO_TCP, TCP_SYNCNT, &retries, sizeof retries) == 0;
  });
  sock.SetConnectionTimeout(300);
  const auto start = Clock::now();
  sock.Connect("127.0.0.1", listener.Port());
  const long took = ElapsedMs(start);
  ASSERT_TRUE(retriesRaised);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_GE(took, 250) << "the wait is the one asked for, not cut short";
  ASSERT_NE(sock.Socket(), kInvalidSocket);
  EXPECT_EQ(::fcntl(sock.Socket(), F_GETFL, 0) & O_NONBLOCK, 0) << "handle left non-blocking";
}

TEST(Connect, ConnectionTimeoutLeavesAGoodConnectBlocking) {
  ScriptServer server(steps::Play({steps::Pause(300), steps::Send("late\r\n"), steps::Hold(2000)}));
  TTCPBlockSocket sock;
  sock.SetConnectionTimeout(2000);
  ConnectTo(sock, server);
  EXPECT_EQ(::fcntl(sock.Socket(), F_GETFL, 0) & O_NONBLOCK, 0);
  EXPECT_EQ(sock.RecvString(kReadTimeoutMs), "late");
}

TEST(Bind, WildcardWithoutHandleDoesNothing) {
  TStatusLog log;
  TTCPBlockSocket sock;
  log.Attach(sock);
  sock.Bind("0.0.0.0", "0");
  EXPECT_EQ(sock.Socket(), kInvalidSocket);
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_TRUE(log.Reports.empty());
}

TEST(Bind, LoopbackAddressMakesTheHandleThenConnects) {
  ScriptServer server(steps::Play({steps::Hold(2000)}));
  TStatusLog log;
  TTCPBlockSocket sock;
  log.Attach(sock);
  sock.Bind("127.0.0.1", "0");
  ASSERT_EQ(sock.LastError(), 0);
  ASSERT_NE(sock.Socket(), kInvalidSocket);
  EXPECT_GT(sock.GetLocalSinPort(), 0);
  EXPECT_TRUE(log.Has(THookSocketReason::HR_Bind));
  ConnectTo(sock, server);
  EXPECT_EQ(sock.GetLocalSinIP(), "127.0.0.1");
}

// --- waiting and timeouts ----------------------------------------------

TEST(Waiting, RecvPacketOnSilentPeerTimesOut) {
  // The peer stays silent for ten seconds, then closes: a wait without the
  // limit would end in that close, not in a timeout.
  ScriptServer server(steps::Play({steps::Hold(10000)}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  const auto start = Clock::now();
  EXPECT_EQ(sock.RecvPacket(300), "");
  const long took = ElapsedMs(start);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_GE(took, 250) << "the wait is the one asked for, not cut short";
  // A send of nothing makes no call and leaves that outcome in place.
  EXPECT_EQ(sock.SendBuffer(nullptr, 0), 0);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
}

struct TTrickleCase {
  const char* Name;
  bool InterPacketTimeout;
  std::int32_t Timeout;
  int ExpectedError;
  std::string ExpectedLine;
};

class TrickledLine : public ::testing::TestWithParam<TTrickleCase> {};

// Twenty bytes 100 ms apart, then the line end: two seconds in all, each
// gap a tenth of the timeout.
constexpr int kTrickledBytes = 20;
constexpr int kTrickleTimeoutMs = 1000;

TEST_P(TrickledLine, TimeoutPerPacketOrForTheWholeCall) {
  const TTrickleCase& c = GetParam();
  std::vector<steps::TStep> script;
  for (int i = 0; i < kTrickledBytes; ++i) {
    script.push_back(steps::Send("a"));
    script.push_back(steps::Pause(100));
  }
  script.push_back(steps::Send("\r\n"));
  script.push_back(steps::Hold());
  ScriptServer server(steps::Play(std::move(script)));
  TTCPBlockSocket sock;
  sock.SetInterPacketTimeout(c.InterPacketTimeout);
  ConnectTo(sock, server);
  const std::string line = sock.RecvString(c.Timeout);
  EXPECT_EQ(sock.LastError(), c.ExpectedError);
  EXPECT_EQ(line, c.ExpectedLine);
  if (c.ExpectedError == WSAETIMEDOUT) {
    // The call gave up while the line was still coming; what arrived is
    // kept for the next read.
    EXPECT_FALSE(sock.LineBuffer().empty());
    EXPECT_LT(sock.LineBuffer().size(), static_cast<std::size_t>(kTrickledBytes));
    EXPECT_EQ(sock.LineBuffer().find_first_not_of('a'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrickledLine,
                         ::testing::Values(TTrickleCase{"EveryPacketGetsTheTimeout", true,
                                                        kTrickleTimeoutMs, 0,
                                                        std::string(kTrickledBytes, 'a')},
                                           TTrickleCase{"WholeCallIsBounded", false,
                                                        kTrickleTimeoutMs, WSAETIMEDOUT, ""},
                                           TTrickleCase{"WholeCallWithoutLimit", false, -1, 0,
                                                        std::string(kTrickledBytes, 'a')}),
                         RowName<TTrickleCase>);

TEST(Waiting, CanReadOnIdleAndOnClosedConnection) {
  ScriptServer idle(steps::Play({steps::Hold()}));
  TTCPBlockSocket idleSock;
  ConnectTo(idleSock, idle);
  EXPECT_FALSE(idleSock.CanRead(0));
  EXPECT_EQ(idleSock.LastError(), 0);

  ScriptServer closing(steps::Play({steps::Close()}));
  TTCPBlockSocket closedSock;
  ConnectTo(closedSock, closing);
  ASSERT_TRUE(closing.WaitScriptsEnded(1, kReadTimeoutMs));
  // The close makes the socket readable once it has reached us.
  EXPECT_TRUE(closedSock.CanRead(kReadTimeoutMs));
  EXPECT_EQ(closedSock.RecvPacket(kReadTimeoutMs), "");
  EXPECT_EQ(closedSock.LastError(), WSAECONNRESET);
}

TEST(Waiting, OrderlyCloseAfterData) {
  ScriptServer server(steps::Play({steps::Send("xy"), steps::Close()}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  ASSERT_TRUE(server.WaitScriptsEnded(1, kReadTimeoutMs));
  EXPECT_EQ(sock.RecvPacket(kReadTimeoutMs), "xy");
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.RecvString(kReadTimeoutMs), "");
  EXPECT_EQ(sock.LastError(), WSAECONNRESET);
  EXPECT_EQ(sock.LastErrorDesc(), "Connection reset by peer");
}

TEST(Waiting, CanReadExAnswersFromTheLineBuffer) {
  ScriptServer server(steps::Play({steps::Send("a\r\nb"), steps::Hold()}));
  TTCPBlockSocket sock;
  sock.SetConvertLineEnd(true);
  ConnectTo(sock, server);
  EXPECT_EQ(sock.RecvString(kReadTimeoutMs), "a");
  EXPECT_FALSE(sock.CanRead(0));
  EXPECT_TRUE(sock.CanReadEx(0));
  EXPECT_EQ(sock.WaitingDataEx(), 1);
}

// --- no handle ---------------------------------------------------------

// Standard input at end of file for the life of the object: a pipe whose
// write end is closed stands in for it, so a wait that polled descriptor 0
// by mistake would answer "ready" at once.
class TStdinAtEof {
 public:
  TStdinAtEof() {
    int fds[2];
    FSaved = ::dup(0);
    if (::pipe(fds) != 0) return;
    ::dup2(fds[0], 0);
    if (fds[0] != 0) ::close(fds[0]);
    ::close(fds[1]);
    FReady = true;
  }
  ~TStdinAtEof() {
    if (FSaved >= 0) {
      ::dup2(FSaved, 0);
      ::close(FSaved);
    } else {
      ::close(0);
    }
  }
  TStdinAtEof(const TStdinAtEof&) = delete;
  TStdinAtEof& operator=(const TStdinAtEof&) = delete;
  bool Ready() const { return FReady; }

 private:
  int FSaved = -1;
  bool FReady = false;
};

struct TNoHandleCase {
  const char* Name;
  // Runs one operation; true when it answered "ready" or handed out data.
  bool (*Run)(TTCPBlockSocket&);
};

class NoHandle : public ::testing::TestWithParam<TNoHandleCase> {};

void ExpectRefused(TTCPBlockSocket& sock, const TNoHandleCase& c) {
  EXPECT_FALSE(c.Run(sock)) << c.Name;
  EXPECT_EQ(sock.LastError(), WSAENOTSOCK) << c.Name;
  EXPECT_EQ(sock.LastErrorDesc(), "Socket operation on nonsocket") << c.Name;
}

TEST_P(NoHandle, FailsAtOnceWithNotASocket) {
  TStdinAtEof stdinAtEof;
  ASSERT_TRUE(stdinAtEof.Ready());
  TTCPBlockSocket fresh;
  ExpectRefused(fresh, GetParam());

  // After a close the handle is gone as well.
  ScriptServer server(steps::Play({steps::Hold(2000)}));
  TTCPBlockSocket closed;
  ConnectTo(closed, server);
  closed.CloseSocket();
  ExpectRefused(closed, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, NoHandle,
    ::testing::Values(
        TNoHandleCase{"CanRead", [](TTCPBlockSocket& s) { return s.CanRead(800); }},
        TNoHandleCase{"CanReadEx", [](TTCPBlockSocket& s) { return s.CanReadEx(800); }},
        TNoHandleCase{"CanWrite", [](TTCPBlockSocket& s) { return s.CanWrite(800); }},
        TNoHandleCase{"SendString",
                      [](TTCPBlockSocket& s) {
                        s.SendString("x");
                        return false;
                      }},
        TNoHandleCase{"RecvBuffer",
                      [](TTCPBlockSocket& s) {
                        char c = 0;
                        return s.RecvBuffer(&c, 1) > 0;
                      }},
        TNoHandleCase{"RecvPacket", [](TTCPBlockSocket& s) { return !s.RecvPacket(800).empty(); }},
        TNoHandleCase{"RecvString", [](TTCPBlockSocket& s) { return !s.RecvString(800).empty(); }},
        TNoHandleCase{"RecvBufferStr",
                      [](TTCPBlockSocket& s) { return !s.RecvBufferStr(1, 800).empty(); }},
        TNoHandleCase{"RecvByte", [](TTCPBlockSocket& s) { return s.RecvByte(800) != 0; }},
        TNoHandleCase{"PeekBuffer",
                      [](TTCPBlockSocket& s) {
                        char c = 0;
                        return s.PeekBuffer(&c, 1) > 0;
                      }},
        TNoHandleCase{"PeekByte", [](TTCPBlockSocket& s) { return s.PeekByte(800) != 0; }}),
    RowName<TNoHandleCase>);

// --- the stop flag -----------------------------------------------------

TEST(StopFlag, FailsTheNextSendOrReceiveOnce) {
  ScriptServer server(steps::Play({steps::Send("data"), steps::Recv(2)}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  ASSERT_TRUE(sock.CanRead(kReadTimeoutMs));

  sock.SetStopFlag(true);
  sock.SendString("no");
  EXPECT_EQ(sock.LastError(), WSAECONNABORTED);
  EXPECT_FALSE(sock.StopFlag());

  sock.SetStopFlag(true);
  EXPECT_EQ(sock.RecvPacket(kReadTimeoutMs), "");
  EXPECT_EQ(sock.LastError(), WSAECONNABORTED);
  EXPECT_FALSE(sock.StopFlag());

  // Nothing was lost or sent by the stopped calls.
  EXPECT_EQ(sock.RecvPacket(kReadTimeoutMs), "data");
  sock.SendString("ok");
  ASSERT_TRUE(server.WaitScriptsEnded(1, kReadTimeoutMs));
  EXPECT_EQ(server.Received(), "ok");
}

TEST(StopFlag, EndsHeartbeatWaitsAsATimeout) {
  ScriptServer server(steps::Play({steps::Hold()}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  // Forty beats fit in each wait; the flag raised at the second ends it there.
  sock.SetHeartbeatRate(50);
  int beats = 0;
  sock.SetOnHeartbeat([&beats](TBlockSocket* s) {
    if (++beats == 2) s->SetStopFlag(true);
  });
  EXPECT_FALSE(sock.CanRead(2000));
  EXPECT_EQ(beats, 2);
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_FALSE(sock.StopFlag());

  beats = 0;
  EXPECT_EQ(sock.RecvPacket(2000), "");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_EQ(beats, 2);
}

// --- closing -------------------------------------------------------------

TEST(Close, PeerThatKeepsSendingDoesNotHoldTheClose) {
  // The peer floods for a minute unless we go away first.
  std::atomic<bool> peerSawUsGo{false};
  ScriptServer server([&peerSawUsGo](ScriptPeer& peer) {
    peerSawUsGo = peer.Flood(std::string(16384, 'f'), 60000);
  });
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  ASSERT_FALSE(sock.RecvPacket(kReadTimeoutMs).empty());
  sock.CloseSocket();
  EXPECT_EQ(sock.Socket(), kInvalidSocket);
  server.Finish();
  EXPECT_TRUE(peerSawUsGo) << "the close waited for the peer to stop sending";
}

TEST(Close, WritingToAClosedPeerFailsWithoutKillingTheProcess) {
  // The default action of SIGPIPE ends the process; sending must not raise
  // it.
  std::signal(SIGPIPE, SIG_DFL);
  ScriptServer server(steps::Play({steps::Close()}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  ASSERT_TRUE(server.WaitScriptsEnded(1, kReadTimeoutMs));
  const std::string chunk(65536, 'x');
  for (int i = 0; i < 50 && sock.LastError() == 0; ++i) {
    sock.SendString(chunk);
    if (sock.LastError() == 0) ::usleep(10000);
  }
  EXPECT_EQ(sock.LastError(), WSAECONNRESET);
}

// A healthy close drops what has arrived unread, so that the kernel ends
// the connection with a FIN; a close over unread bytes would reset it and
// the peer would lose the end of its own stream.
struct TUnreadCase {
  const char* Name;
  std::string Sent;
  // Reads some of it (or none) straight from the system before the close.
  void (*Read)(TTCPBlockSocket&);
};

class CloseOverUnread : public ::testing::TestWithParam<TUnreadCase> {};

TEST_P(CloseOverUnread, PeerSeesAnOrderlyEnd) {
  const TUnreadCase& c = GetParam();
  LoopbackSocket listener;
  ASSERT_TRUE(listener.Valid());
  TTCPBlockSocket sock;
  sock.Connect("127.0.0.1", listener.PortText());
  ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
  zentrelix::test::Fd peer(::accept(listener.Get(), nullptr, nullptr));
  ASSERT_TRUE(peer.Valid());
  ASSERT_TRUE(zentrelix::test::SendAll(peer.Get(), c.Sent));
  ASSERT_TRUE(sock.CanRead(kReadTimeoutMs));
  // All of it in our receive queue, none in flight.
  for (int i = 0; i < 200 && sock.WaitingData() < static_cast<std::int32_t>(c.Sent.size()); ++i)
    sock.CanRead(10);
  ASSERT_EQ(sock.WaitingData(), static_cast<std::int32_t>(c.Sent.size()));
  c.Read(sock);

  sock.CloseSocket();
  EXPECT_EQ(sock.Socket(), kInvalidSocket);
  ASSERT_EQ(zentrelix::test::WaitForFd(peer.Get(), POLLIN,
                                       Clock::now() + std::chrono::milliseconds(kReadTimeoutMs)),
            zentrelix::test::WaitResult::Ready);
  // A reset leaves its error on the peer's socket; a FIN leaves none.
  int error = 0;
  socklen_t size = sizeof error;
  ASSERT_EQ(::getsockopt(peer.Get(), SOL_SOCKET, SO_ERROR, &error, &size), 0);
  EXPECT_EQ(error, 0) << "the connection was reset";
  char byte = 0;
  EXPECT_EQ(::recv(peer.Get(), &byte, 1, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Close, CloseOverUnread,
                         ::testing::Values(TUnreadCase{"NothingRead", "unread reply",
                                                       [](TTCPBlockSocket&) {}},
                                           TUnreadCase{"PartRead", "first part, rest unread",
                                                       [](TTCPBlockSocket& s) {
                                                         char head[5];
                                                         EXPECT_EQ(s.RecvBuffer(head, 5), 5);
                                                       }}),
                         RowName<TUnreadCase>);

// --- errors --------------------------------------------------------------

TEST(Errors, RaiseExceptThrowsAndKeepsWhatWasGathered) {
  ScriptServer server(steps::Play({steps::Send("abc"), steps::Hold()}));
  TStatusLog log;
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  log.Attach(sock);
  sock.SetRaiseExcept(true);
  try {
    sock.RecvString(300);
    FAIL() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAETIMEDOUT);
    EXPECT_EQ(e.ErrorMessage(), "Connection timed out");
    EXPECT_STREQ(e.what(), "TCP/IP Socket error 10060: Connection timed out");
  }
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_EQ(sock.LineBuffer(), "abc");
  ASSERT_FALSE(log.Reports.empty());
  EXPECT_EQ(log.Reports.back().first, THookSocketReason::HR_Error);
  EXPECT_EQ(log.Reports.back().second, "10060,Connection timed out");
}

TEST(Errors, DescriptionsOfTheOwnCodes) {
  EXPECT_EQ(TBlockSocket::GetErrorDesc(0), "");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(WSAECONNABORTED), "Software caused connection abort");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(WSAENOBUFS), "No Buffer space available");
  EXPECT_EQ(TBlockSocket::GetErrorDesc(10072), "Other Winsock error (10072)");
}

}  // namespace
