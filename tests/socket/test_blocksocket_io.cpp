// Connecting, waiting, timeouts, the peer's close, the stop flag and errors
// of the block socket, against loopback peers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/socket/tcpblocksocket.h"
#include "socket/loopback_server.h"

namespace {

using loopback::TLoopbackServer;
using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 3000;

long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void ConnectTo(TTCPBlockSocket& sock, const TLoopbackServer& server) {
  ASSERT_TRUE(server.Listening());
  sock.Connect(server.IP(), server.Port());
  ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
}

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

// A loopback port nobody listens on: bound, never listening.
class TRefusingPort {
 public:
  TRefusingPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TRefusingPort() { ::close(FFd); }
  std::string Port() const { return std::to_string(FPort); }

 private:
  int FFd = -1;
  int FPort = 0;
};

// A listener whose accept queue is full, so that Linux drops the SYN of
// every further connect and the connect neither succeeds nor fails.
class TFullListener {
 public:
  TFullListener() {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(FListen, 0);
    socklen_t len = sizeof(a);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Fill the queue: connect until one connect does not complete.
    for (int i = 0; i < 16 && !FFull; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      FFillers.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      pollfd p{fd, POLLOUT, 0};
      FFull = ::poll(&p, 1, 200) == 0;
    }
  }
  ~TFullListener() {
    for (int fd : FFillers) ::close(fd);
    ::close(FListen);
  }
  bool Full() const { return FFull; }
  std::string Port() const { return std::to_string(FPort); }

 private:
  int FListen = -1;
  int FPort = 0;
  bool FFull = false;
  std::vector<int> FFillers;
};

// --- connecting --------------------------------------------------------

TEST(Connect, IPv6LoopbackAndBack) {
  TLoopbackServer server({loopback::Send("hi\r\n"), loopback::Recv(5)}, /*ipv6=*/true);
  if (!server.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  EXPECT_TRUE(sock.IP6used());
  EXPECT_EQ(sock.GetRemoteSinIP(), "::1");
  EXPECT_EQ(std::to_string(sock.GetRemoteSinPort()), server.Port());
  EXPECT_EQ(sock.RecvString(kReadTimeoutMs), "hi");
  sock.SendString("back\n");
  EXPECT_EQ(sock.LastError(), 0);
  ASSERT_TRUE(server.WaitDone(kReadTimeoutMs));
  EXPECT_EQ(server.Received(), "back\n");
}

// A listener on one loopback address other than 127.0.0.1.
class TListenerAt {
 public:
  explicit TListenerAt(const char* ip) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(FFd, 4) != 0)
      return;
    socklen_t len = sizeof(a);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TListenerAt() { ::close(FFd); }
  TListenerAt(const TListenerAt&) = delete;
  TListenerAt& operator=(const TListenerAt&) = delete;
  bool Listening() const { return FPort != 0; }
  std::string Port() const { return std::to_string(FPort); }

 private:
  int FFd = -1;
  int FPort = 0;
};

TEST(Connect, LeadingZerosInAnIPv4LiteralAreDecimal) {
  // 127.0.0.010 is 127.0.0.10 as the IP text functions (and the SOCKS
  // requests) read it; read as octal it would be 127.0.0.8, where nothing
  // listens.
  TListenerAt listener("127.0.0.10");
  ASSERT_TRUE(listener.Listening());
  TTCPBlockSocket sock;
  sock.Connect("127.0.0.010", listener.Port());
  ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
  EXPECT_EQ(sock.GetRemoteSinIP(), "127.0.0.10");
  EXPECT_FALSE(sock.IP6used());
}

TEST(Connect, HostNamePrefersIPv4) {
  TLoopbackServer server({loopback::Hold(2000)});
  TTCPBlockSocket sock;
  sock.Connect("localhost", server.Port());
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
  TRefusingPort port;
  TStatusLog log;  // outlives the socket, whose close still reports
  TTCPBlockSocket sock;
  sock.SetConnectionTimeout(GetParam().ConnectionTimeout);
  log.Attach(sock);
  sock.Connect("127.0.0.1", port.Port());
  EXPECT_EQ(sock.LastError(), WSAECONNREFUSED);
  EXPECT_EQ(sock.LastErrorDesc(), "Connection refused");
  EXPECT_NE(sock.Socket(), kInvalidSocket);  // only a close closes it
  EXPECT_TRUE(log.Has(THookSocketReason::HR_Error));
  EXPECT_TRUE(log.Has(THookSocketReason::HR_Connect));
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedConnect,
                         ::testing::Values(TRefusedCase{"SystemLimit", 0},
                                           TRefusedCase{"OwnLimit", 2000}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Connect, ConnectionTimeoutEndsAnUnansweredConnect) {
  TFullListener listener;
  if (!listener.Full()) GTEST_SKIP() << "could not fill the accept queue";
  TTCPBlockSocket sock;
  sock.SetConnectionTimeout(300);
  const auto start = Clock::now();
  sock.Connect("127.0.0.1", listener.Port());
  const long took = ElapsedMs(start);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
  ASSERT_NE(sock.Socket(), kInvalidSocket);
  EXPECT_EQ(::fcntl(sock.Socket(), F_GETFL, 0) & O_NONBLOCK, 0) << "handle left non-blocking";
}

TEST(Connect, ConnectionTimeoutLeavesAGoodConnectBlocking) {
  TLoopbackServer server({loopback::Pause(300), loopback::Send("late\r\n"), loopback::Hold(2000)});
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
  TLoopbackServer server({loopback::Hold(2000)});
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
  TLoopbackServer server({loopback::Hold()});
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  const auto start = Clock::now();
  EXPECT_EQ(sock.RecvPacket(300), "");
  const long took = ElapsedMs(start);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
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

TEST_P(TrickledLine, TimeoutPerPacketOrForTheWholeCall) {
  const TTrickleCase& c = GetParam();
  // Eight bytes 100 ms apart, then the line end: about 800 ms in all, each
  // gap well below the timeout.
  std::vector<loopback::TStep> script;
  for (int i = 0; i < 8; ++i) {
    script.push_back(loopback::Send("a"));
    script.push_back(loopback::Pause(100));
  }
  script.push_back(loopback::Send("\r\n"));
  script.push_back(loopback::Hold());
  TLoopbackServer server(std::move(script));
  TTCPBlockSocket sock;
  sock.SetInterPacketTimeout(c.InterPacketTimeout);
  ConnectTo(sock, server);
  const auto start = Clock::now();
  const std::string line = sock.RecvString(c.Timeout);
  EXPECT_EQ(sock.LastError(), c.ExpectedError);
  EXPECT_EQ(line, c.ExpectedLine);
  if (c.ExpectedError == WSAETIMEDOUT) {
    EXPECT_LT(ElapsedMs(start), 700);
    // What arrived is kept for the next read.
    EXPECT_FALSE(sock.LineBuffer().empty());
    EXPECT_EQ(sock.LineBuffer().find_first_not_of('a'), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrickledLine,
    ::testing::Values(TTrickleCase{"EveryPacketGetsTheTimeout", true, 400, 0, "aaaaaaaa"},
                      TTrickleCase{"WholeCallIsBounded", false, 400, WSAETIMEDOUT, ""},
                      TTrickleCase{"WholeCallWithoutLimit", false, -1, 0, "aaaaaaaa"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Waiting, CanReadOnIdleAndOnClosedConnection) {
  TLoopbackServer idle({loopback::Hold()});
  TTCPBlockSocket idleSock;
  ConnectTo(idleSock, idle);
  EXPECT_FALSE(idleSock.CanRead(0));
  EXPECT_EQ(idleSock.LastError(), 0);

  TLoopbackServer closing({loopback::Close()});
  TTCPBlockSocket closedSock;
  ConnectTo(closedSock, closing);
  ASSERT_TRUE(closing.WaitDone(kReadTimeoutMs));
  // The close reaches us shortly after the server's call returned.
  bool readable = false;
  for (int i = 0; i < 100 && !readable; ++i) {
    readable = closedSock.CanRead(0);
    if (!readable) ::usleep(10000);
  }
  EXPECT_TRUE(readable);
  EXPECT_EQ(closedSock.RecvPacket(kReadTimeoutMs), "");
  EXPECT_EQ(closedSock.LastError(), WSAECONNRESET);
}

TEST(Waiting, OrderlyCloseAfterData) {
  TLoopbackServer server({loopback::Send("xy"), loopback::Close()});
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  ASSERT_TRUE(server.WaitDone(kReadTimeoutMs));
  EXPECT_EQ(sock.RecvPacket(kReadTimeoutMs), "xy");
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.RecvString(kReadTimeoutMs), "");
  EXPECT_EQ(sock.LastError(), WSAECONNRESET);
  EXPECT_EQ(sock.LastErrorDesc(), "Connection reset by peer");
}

TEST(Waiting, CanReadExAnswersFromTheLineBuffer) {
  TLoopbackServer server({loopback::Send("a\r\nb"), loopback::Hold()});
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

void PrintTo(const TNoHandleCase& c, std::ostream* os) {
  *os << c.Name;
}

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
  TLoopbackServer server({loopback::Hold(2000)});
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
    [](const auto& info) { return std::string(info.param.Name); });

// --- the stop flag -----------------------------------------------------

TEST(StopFlag, FailsTheNextSendOrReceiveOnce) {
  TLoopbackServer server({loopback::Send("data"), loopback::Recv(2)});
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
  ASSERT_TRUE(server.WaitDone(kReadTimeoutMs));
  EXPECT_EQ(server.Received(), "ok");
}

TEST(StopFlag, EndsHeartbeatWaitsAsATimeout) {
  TLoopbackServer server({loopback::Hold()});
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  sock.SetHeartbeatRate(50);
  int beats = 0;
  sock.SetOnHeartbeat([&beats](TBlockSocket* s) {
    if (++beats == 2) s->SetStopFlag(true);
  });
  auto start = Clock::now();
  EXPECT_FALSE(sock.CanRead(2000));
  EXPECT_LT(ElapsedMs(start), 1500);
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_FALSE(sock.StopFlag());

  beats = 0;
  start = Clock::now();
  EXPECT_EQ(sock.RecvPacket(2000), "");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_LT(ElapsedMs(start), 1500);
}

// --- closing -------------------------------------------------------------

TEST(Close, PeerThatKeepsSendingDoesNotHoldTheClose) {
  TLoopbackServer server({loopback::Flood(8000)});
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  ASSERT_FALSE(sock.RecvPacket(kReadTimeoutMs).empty());
  const auto start = Clock::now();
  sock.CloseSocket();
  EXPECT_LT(ElapsedMs(start), 2000);
  EXPECT_EQ(sock.Socket(), kInvalidSocket);
}

TEST(Close, WritingToAClosedPeerFailsWithoutKillingTheProcess) {
  // The default action of SIGPIPE ends the process; sending must not raise
  // it.
  std::signal(SIGPIPE, SIG_DFL);
  TLoopbackServer server({loopback::Close()});
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  ASSERT_TRUE(server.WaitDone(kReadTimeoutMs));
  const std::string chunk(65536, 'x');
  for (int i = 0; i < 50 && sock.LastError() == 0; ++i) {
    sock.SendString(chunk);
    if (sock.LastError() == 0) ::usleep(10000);
  }
  EXPECT_EQ(sock.LastError(), WSAECONNRESET);
}

// --- errors --------------------------------------------------------------

TEST(Errors, RaiseExceptThrowsAndKeepsWhatWasGathered) {
  TLoopbackServer server({loopback::Send("abc"), loopback::Hold()});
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
