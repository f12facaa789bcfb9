// Queued options, callbacks, the bandwidth limit, ticks and the further
// transfers of the block socket.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket/tcpblocksocket.h"
#include "socket/step_script.h"
#include "support/blocksocket_connect.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/scriptserver.h"
#include "support/wait.h"

namespace {

using zentrelix::test::Clock;
using zentrelix::test::ConnectTo;
using zentrelix::test::ElapsedMs;
using zentrelix::test::RowName;
using zentrelix::test::ScriptServer;
using namespace std::string_literals;

constexpr int kReadTimeoutMs = 3000;

int DefaultRecvBufferSize() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int value = 0;
  socklen_t len = sizeof(value);
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len);
  ::close(fd);
  return value;
}

// What a new handle looked like when OnCreateSocket ran.
struct THandleState {
  bool Seen = false;
  std::int32_t RecvBuffer = 0;
  std::int32_t TTL = 0;
  bool NonBlocking = false;
};

void WatchCreation(TBlockSocket& sock, THandleState& state) {
  sock.SetOnCreateSocket([&state](TBlockSocket* s) {
    state.Seen = true;
    state.RecvBuffer = s->SizeRecvBuffer();
    state.TTL = s->TTL();
    state.NonBlocking = (::fcntl(s->Socket(), F_GETFL, 0) & O_NONBLOCK) != 0;
  });
}

void QueueSomeOptions(TBlockSocket& sock) {
  sock.SetSizeRecvBuffer(8192);
  sock.SetTTL(7);
  sock.SetSizeRecvBuffer(32768);  // the later request wins
  sock.SetNonBlockMode(true);
}

TEST(QueuedOptions, AppliedToTheNewHandleInRequestOrder) {
  TTCPBlockSocket sock;
  THandleState state;
  WatchCreation(sock, state);
  QueueSomeOptions(sock);
  sock.SetFamily(TSocketFamily::SF_IP4);
  sock.CreateSocket();
  ASSERT_NE(sock.Socket(), kInvalidSocket);
  ASSERT_TRUE(state.Seen);
  // Linux reports twice the size asked for.
  EXPECT_EQ(state.RecvBuffer, 2 * 32768);
  EXPECT_EQ(state.TTL, 7);
  EXPECT_TRUE(state.NonBlocking);
  EXPECT_TRUE(sock.NonBlockMode());
}

TEST(QueuedOptions, DroppedByACloseBeforeAnyHandle) {
  TTCPBlockSocket sock;
  THandleState state;
  WatchCreation(sock, state);
  bool closeReported = false;
  sock.SetOnStatus([&closeReported](TBlockSocket*, THookSocketReason reason, const std::string&) {
    if (reason == THookSocketReason::HR_SocketClose) closeReported = true;
  });
  QueueSomeOptions(sock);
  sock.CloseSocket();
  EXPECT_TRUE(closeReported);
  sock.SetFamily(TSocketFamily::SF_IP4);
  sock.CreateSocket();
  ASSERT_TRUE(state.Seen);
  EXPECT_EQ(state.RecvBuffer, DefaultRecvBufferSize());
  EXPECT_NE(state.TTL, 7);
  EXPECT_FALSE(state.NonBlocking);
  sock.SetOnStatus(nullptr);
}

TEST(QueuedOptions, AppliedAtOnceWhileAHandleExists) {
  TTCPBlockSocket sock;
  sock.SetFamily(TSocketFamily::SF_IP4);
  sock.CreateSocket();
  ASSERT_NE(sock.Socket(), kInvalidSocket);
  sock.SetTTL(11);
  EXPECT_EQ(sock.TTL(), 11);
}

bool HandleHasNoDelay(const TBlockSocket& sock) {
  int value = 0;
  socklen_t len = sizeof(value);
  return ::getsockopt(sock.Socket(), IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0 && value != 0;
}

// Unlike a queued option, NoDelay holds for every handle the socket makes:
// the first, the one after a close, and the one it has when it is set.
TEST(NoDelay, SetOnEveryHandleTheSocketMakes) {
  ScriptServer server([](zentrelix::test::ScriptPeer& c) { c.WaitClosed(); });
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  EXPECT_FALSE(HandleHasNoDelay(sock));
  sock.SetNoDelay(true);
  EXPECT_TRUE(HandleHasNoDelay(sock));
  sock.CloseSocket();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ConnectTo(sock, server);
    EXPECT_TRUE(HandleHasNoDelay(sock));
    sock.CloseSocket();
  }
  sock.SetNoDelay(false);
  ConnectTo(sock, server);
  EXPECT_FALSE(HandleHasNoDelay(sock));
  sock.CloseSocket();
  server.Finish();
}

TEST(Bandwidth, SecondSendWaitsForTheFirstToFitTheLimit) {
  ScriptServer server(steps::Play({steps::Recv(1000)}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  std::vector<std::string> waits;
  sock.SetOnStatus([&waits](TBlockSocket*, THookSocketReason reason, const std::string& value) {
    if (reason == THookSocketReason::HR_Wait) waits.push_back(value);
  });
  sock.SetMaxSendBandwidth(1000);
  const std::string half(500, 'h');
  const auto start = Clock::now();
  sock.SendString(half);
  EXPECT_TRUE(waits.empty()) << "the first send has nothing to wait for";
  sock.SendString(half);
  const long second = ElapsedMs(start);
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_GE(second, 400) << "the second send waited for the first to fit the limit";
  ASSERT_EQ(waits.size(), 1u);
  int wait = 0;
  std::from_chars(waits[0].data(), waits[0].data() + waits[0].size(), wait);
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 500);
  ASSERT_TRUE(server.WaitScriptsEnded(1, kReadTimeoutMs));
  EXPECT_EQ(server.Received().size(), 1000u);
  sock.SetOnStatus(nullptr);
}

TEST(Bandwidth, StopFlagCutsAThrottledWaitShort) {
  // At one byte a second, 3,600 bytes make the next send wait an hour: the
  // send coming back at all shows that the flag cut the wait.
  constexpr int kBytes = 3600;
  ScriptServer server(steps::Play({steps::Recv(kBytes + 1)}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  sock.SetMaxSendBandwidth(1);
  sock.SendString(std::string(kBytes, 'a'));
  std::atomic<bool> waiting{false};
  std::string announced;
  sock.SetOnStatus([&](TBlockSocket*, THookSocketReason reason, const std::string& value) {
    if (reason != THookSocketReason::HR_Wait) return;
    announced = value;
    waiting = true;
  });
  std::thread stopper([&sock, &waiting] {
    // Raised once the send is in its wait, not before it.
    if (zentrelix::test::WaitUntil([&waiting] { return waiting.load(); })) sock.SetStopFlag(true);
  });
  sock.SendString("b");
  stopper.join();
  sock.SetOnStatus(nullptr);
  ASSERT_TRUE(waiting) << "the send did not wait";
  int wait = 0;
  std::from_chars(announced.data(), announced.data() + announced.size(), wait);
  EXPECT_GT(wait, 3'000'000) << "the wait that was cut would have lasted an hour";
  EXPECT_EQ(sock.LastError(), 0);
  // The flag stays for the next check point.
  EXPECT_TRUE(sock.StopFlag());
}

struct TTickCase {
  const char* Name;
  std::uint32_t Old;
  std::uint32_t New;
  std::uint32_t Diff;
};

class TickDiffCases : public ::testing::TestWithParam<TTickCase> {};

TEST_P(TickDiffCases, Distance) {
  const TTickCase& c = GetParam();
  EXPECT_EQ(TickDiff(c.Old, c.New), c.Diff);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TickDiffCases,
    ::testing::Values(TTickCase{"Equal", 77, 77, 0}, TTickCase{"Forward", 5, 10, 5},
                      TTickCase{"AcrossWrap", 0xFFFFFF00u, 256, 512},
                      TTickCase{"LastTickToZero", 0xFFFFFFFFu, 0, 1},
                      TTickCase{"ClockSteppedBack", 1000, 500, 500},
                      TTickCase{"BackWithinUpperHalf", 0x90000000u, 0x80000000u, 0x10000000u}),
    RowName<TTickCase>);

TEST(Ticks, NowAdvancesInMilliseconds) {
  // The ticks between two readings lie between the milliseconds of the
  // system's clock measured just inside and just outside them (give or take
  // the millisecond each reading truncates).
  const auto outerStart = Clock::now();
  const std::uint32_t a = TickNow();
  const auto innerStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto innerEnd = Clock::now();
  const std::uint32_t b = TickNow();
  const auto outerEnd = Clock::now();
  const auto inner =
      std::chrono::duration_cast<std::chrono::milliseconds>(innerEnd - innerStart).count();
  const auto outer =
      std::chrono::duration_cast<std::chrono::milliseconds>(outerEnd - outerStart).count();
  const long long d = TickDiff(a, b);
  EXPECT_GE(inner, 50);
  EXPECT_GE(d + 1, inner);
  EXPECT_LE(d, outer + 1);
}

TEST(Transfers, BlocksAndStreamsOnTheWire) {
  ScriptServer server(steps::Play({steps::RecvToClose()}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  sock.SendBlock("abc");
  std::istringstream empty;
  sock.SendStream(empty);  // nothing at all, not even a prefix
  std::istringstream hello("hello");
  sock.SendStream(hello);
  std::istringstream hi("hi");
  sock.SendStreamSwapped(hi);
  sock.SendInteger(0x01020304);
  sock.SendByte(0xFF);
  EXPECT_EQ(sock.LastError(), 0);
  sock.CloseSocket();
  ASSERT_TRUE(server.WaitScriptsEnded(1, kReadTimeoutMs));
  EXPECT_EQ(server.Received(),
            "\x03\0\0\0abc"s
            "\0\0\0\x05hello"s
            "\x02\0\0\0hi"s
            "\x04\x03\x02\x01\xFF"s);
}

TEST(Transfers, ReadsBlocksIntegersAndStreams) {
  ScriptServer server(steps::Play({steps::Send("\x03\0\0\0xyz"s
                                               "\x78\x56\x34\x12"s
                                               "\x05\0\0\0hello"s
                                               "\0\0\0\x02ok"s),
                                   steps::Hold()}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  EXPECT_EQ(sock.RecvBlock(kReadTimeoutMs), "xyz");
  EXPECT_EQ(sock.RecvInteger(kReadTimeoutMs), 0x12345678);
  std::ostringstream out;
  sock.RecvStream(out, kReadTimeoutMs);
  EXPECT_EQ(out.str(), "hello");
  std::ostringstream swapped;
  sock.RecvStreamSwapped(swapped, kReadTimeoutMs);
  EXPECT_EQ(swapped.str(), "ok");
  EXPECT_EQ(sock.LastError(), 0);
}

TEST(Transfers, PeekLeavesTheByteAndTimesOutOnSilence) {
  // The byte comes once the first peek has timed out on the silence.
  std::atomic<bool> firstPeekDone{false};
  ScriptServer server(steps::Play(
      {steps::Await([&] { return firstPeekDone.load(); }), steps::Send("z"), steps::Hold()}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  EXPECT_EQ(sock.PeekByte(100), 0);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  firstPeekDone = true;
  EXPECT_EQ(sock.PeekByte(kReadTimeoutMs), 'z');
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.RecvByte(kReadTimeoutMs), 'z');
}

TEST(Callbacks, ReadFilterCannotLengthenAndMonitorSeesBothWays) {
  ScriptServer server(steps::Play({steps::Send("abcd"), steps::Recv(5)}));
  TTCPBlockSocket sock;
  ConnectTo(sock, server);
  sock.SetOnReadFilter([](TBlockSocket*, std::string& value) { value = "<" + value + ">"; });
  std::vector<std::string> seen;
  sock.SetOnMonitor([&seen](TBlockSocket*, bool writing, const void* buffer, std::int32_t len) {
    seen.push_back((writing ? "w:" : "r:") +
                   std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(len)));
  });
  EXPECT_EQ(sock.RecvPacket(kReadTimeoutMs), "<abc");
  sock.SendString("hello");
  EXPECT_EQ(seen, (std::vector<std::string>{"r:abcd", "w:hello"}));
  EXPECT_EQ(sock.RecvCounter(), 4);
  EXPECT_EQ(sock.SendCounter(), 5);
  sock.SetOnMonitor(nullptr);
}

TEST(Callbacks, AfterConnectOnlyOnSuccess) {
  ScriptServer server(steps::Play({steps::Hold(2000)}));
  TTCPBlockSocket sock;
  int calls = 0;
  sock.SetOnAfterConnect([&calls](TBlockSocket*) { ++calls; });
  ConnectTo(sock, server);
  EXPECT_EQ(calls, 1);
  TTCPBlockSocket failing;
  failing.SetOnAfterConnect([&calls](TBlockSocket*) { ++calls; });
  failing.Connect("127.0.0.1", "no-such-service-name");
  EXPECT_NE(failing.LastError(), 0);
  EXPECT_EQ(calls, 1);
}

TEST(GroupWait, ListsOnlyTheReadableSockets) {
  ScriptServer talking(steps::Play({steps::Send("x"), steps::Hold()}));
  ScriptServer silent(steps::Play({steps::Hold()}));
  TTCPBlockSocket a;
  TTCPBlockSocket b;
  ConnectTo(a, talking);
  ConnectTo(b, silent);
  std::vector<TBlockSocket*> ready;
  EXPECT_TRUE(a.GroupCanRead({&a, &b}, kReadTimeoutMs, ready));
  EXPECT_EQ(ready, std::vector<TBlockSocket*>{&a});
}

}  // namespace
