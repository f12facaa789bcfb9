// Lines, exact counts and the line buffer of the block socket, against a
// loopback peer that sends its bytes in separate packets.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "net/socket/tcpblocksocket.h"
#include "socket/step_script.h"
#include "support/blocksocket_connect.h"
#include "support/rowname.h"
#include "support/scriptserver.h"

namespace {

using zentrelix::test::ConnectTo;
using zentrelix::test::PrintTo;
using zentrelix::test::RowName;
using zentrelix::test::ScriptServer;

// Bound for the reads that are expected to succeed. Tests that expect a timeout pass a shorter
// value of their own, so they don't spend three seconds waiting.
constexpr int kReadTimeoutMs = 3000;

// The peer sends each packet once the socket has read the ones before, so
// that every packet is a read of its own, then stays silent.
class TPacketServer {
 public:
  // Building the script already needs FReader, while the counter is attached to the socket only in
  // the body. Construct this object before connecting, so that the socket's reads are counted from
  // the first packet on.
  TPacketServer(TTCPBlockSocket& sock, const std::vector<std::string>& packets)
      : FSock(sock), FServer(steps::Play(steps::Packets(packets, FReader))) {
    FReader.Attach(sock);
  }
  // The body runs before the members are destroyed, so the socket's status callback is cleared
  // while FReader still exists.
  ~TPacketServer() { FSock.SetOnStatus(nullptr); }
  // A copy would share the socket and clear its status callback when destroyed, while the original
  // still depends on it.
  TPacketServer(const TPacketServer&) = delete;
  TPacketServer& operator=(const TPacketServer&) = delete;

  const ScriptServer& Server() const { return FServer; }

 private:
  // Held by reference, so the socket must outlive this object. The tests declare the socket first,
  // and locals are destroyed in reverse order.
  TTCPBlockSocket& FSock;
  // Must stay declared before FServer: members are initialised in declaration order and the
  // server's script takes this counter. Destruction runs the other way, so the server goes before
  // the counter it uses.
  zentrelix::test::ReadCounter FReader;
  ScriptServer FServer;
};

struct TLineCase {
  const char* Name;
  std::vector<std::string> Packets;
  bool ConvertLineEnd;
  // "\r\n" makes the test call RecvString; any other value is passed to RecvTerminated.
  std::string Terminator;
  std::vector<std::string> Lines;
  // Compared once, after the last expected line has been read, so it shows what the final cut left
  // behind.
  std::string LeftInBuffer;
};

class LineReading : public ::testing::TestWithParam<TLineCase> {};

TEST_P(LineReading, CutsLinesAndKeepsTheRest) {
  const TLineCase& c = GetParam();
  TTCPBlockSocket sock;
  TPacketServer server(sock, c.Packets);
  // Set before connecting, so the mode is in force for the first byte received.
  sock.SetConvertLineEnd(c.ConvertLineEnd);
  ConnectTo(sock, server.Server());
  for (const std::string& expected : c.Lines) {
    const std::string line = c.Terminator == "\r\n"
                                 ? sock.RecvString(kReadTimeoutMs)
                                 : sock.RecvTerminated(kReadTimeoutMs, c.Terminator);
    // Stops at the first failed read: going on would compare shifted lines and could wait out the
    // timeout for each one still expected.
    ASSERT_EQ(sock.LastError(), 0) << "before line \"" << expected << "\"";
    EXPECT_EQ(line, expected);
  }
  EXPECT_EQ(sock.LineBuffer(), c.LeftInBuffer);
}

// With conversion, CR, LF or a pair in either order is one line end. {"abc\r", "\rdef\r\n"} gives
// "abc", then "" because the second CR is no partner of the first, then "def". With "\ndef" as the
// second packet the LF is dropped; keeping it would put an empty line between "abc" and "def". A
// terminator of "\n" turns this off even with conversion on, so the CR stays in the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineReading,
    ::testing::Values(
        TLineCase{"CrLf", {"ab\r\ncd\r\n"}, false, "\r\n", {"ab", "cd"}, ""},
        TLineCase{"LoneLfStaysInsideWithoutConversion", {"a\nb\r\n"}, false, "\r\n", {"a\nb"}, ""},
        TLineCase{"LoneCrStaysInsideWithoutConversion", {"a\rb\r\n"}, false, "\r\n", {"a\rb"}, ""},
        TLineCase{"CrLfSplitAcrossPacketsWithoutConversion",
                  {"abc\r", "\ndef\r\n"},
                  false,
                  "\r\n",
                  {"abc", "def"},
                  ""},
        TLineCase{"LoneCrEndsLine", {"a\rb\r\n"}, true, "\r\n", {"a", "b"}, ""},
        TLineCase{"LoneLfEndsLine", {"a\nb\n"}, true, "\r\n", {"a", "b"}, ""},
        TLineCase{"LfCrIsOneLineEnd", {"a\n\rb"}, true, "\r\n", {"a"}, "b"},
        TLineCase{"CrCarriedOverDropsLfOfNextPacket",
                  {"abc\r", "\ndef\r\n"},
                  true,
                  "\r\n",
                  {"abc", "def"},
                  ""},
        TLineCase{"LfCarriedOverDropsCrOfNextPacket",
                  {"abc\n", "\rdef\n"},
                  true,
                  "\r\n",
                  {"abc", "def"},
                  ""},
        TLineCase{"CarryOverDropsOnlyThePartner",
                  {"abc\r", "\rdef\r\n"},
                  true,
                  "\r\n",
                  {"abc", "", "def"},
                  ""},
        TLineCase{"TwoCrAreTwoLineEnds", {"a\r\rb\r\n"}, true, "\r\n", {"a", "", "b"}, ""},
        TLineCase{"DataAfterTheLineStays", {"ab\r\nrest"}, true, "\r\n", {"ab"}, "rest"},
        TLineCase{"LineGrowsOverPackets", {"he", "ll", "o\r\nx"}, true, "\r\n", {"hello"}, "x"},
        TLineCase{"OtherTerminatorKeepsCr",
                  {"HTTP/1.0 200 OK\r\n\r\n"},
                  true,
                  "\n",
                  {"HTTP/1.0 200 OK\r", "\r"},
                  ""},
        TLineCase{"LongTerminatorSplitAcrossPackets",
                  {"one<E", "ND>two<END>"},
                  false,
                  "<END>",
                  {"one", "two"},
                  ""}),
    RowName<TLineCase>);

// A block of lines ended by an empty line, then bytes read by count (a
// body): the empty line's end may take its partner byte only when that byte
// completes it, never the first byte of what follows the block.
struct TBlockThenBodyCase {
  const char* Name;
  std::vector<std::string> Packets;
  // Ends with the empty line that closes the block, so the bytes after it are read by count.
  std::vector<std::string> Lines;
  // Its size is also the count requested, so it must list exactly the bytes left after the empty
  // line's end.
  std::string Body;
};

class BlockThenBody : public ::testing::TestWithParam<TBlockThenBodyCase> {};

TEST_P(BlockThenBody, BodyKeepsItsFirstBytes) {
  const TBlockThenBodyCase& c = GetParam();
  TTCPBlockSocket sock;
  TPacketServer server(sock, c.Packets);
  sock.SetConvertLineEnd(true);
  ConnectTo(sock, server.Server());
  for (const std::string& expected : c.Lines) {
    const std::string line = sock.RecvString(kReadTimeoutMs);
    ASSERT_EQ(sock.LastError(), 0) << "before line \"" << expected << "\"";
    EXPECT_EQ(line, expected);
  }
  // An error of one byte shows either way. If the LF in "CrLfCrThenLfInNextPacket" were kept, four
  // bytes would read "\nbod"; if a body byte were swallowed, the count could not be filled and the
  // read would time out.
  EXPECT_EQ(sock.RecvBufferStr(static_cast<std::int32_t>(c.Body.size()), kReadTimeoutMs), c.Body);
  EXPECT_EQ(sock.LastError(), 0);
}

// How "head" ended tells the cases apart. After "head\n\n" both ends are single LFs, so the CR
// that follows belongs to the body. After "head\r\n\r" the first end was a pair, so the LF in the
// next packet completes the second pair and is dropped. When both pairs are complete, a further
// "\r\n" is body.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockThenBody,
    ::testing::Values(
        TBlockThenBodyCase{
            "LfLfThenBodyWithCrLfInNextPacket", {"head\n\n", "\r\nbody"}, {"head", ""}, "\r\nbody"},
        TBlockThenBodyCase{
            "LfLfThenBodyWithCrLfInOnePacket", {"head\n\n\r\nbody"}, {"head", ""}, "\r\nbody"},
        TBlockThenBodyCase{
            "LfThenLfInNextPacketThenBody", {"head\n", "\n\r\nbody"}, {"head", ""}, "\r\nbody"},
        TBlockThenBodyCase{
            "CrCrThenBodyWithLfInNextPacket", {"head\r\r", "\nbody"}, {"head", ""}, "\nbody"},
        // The partner still completes the empty line's own end.
        TBlockThenBodyCase{
            "CrLfCrThenLfInNextPacket", {"head\r\n\r", "\nbody"}, {"head", ""}, "body"},
        TBlockThenBodyCase{
            "LfCrLfThenCrInNextPacket", {"head\n\r\n", "\rbody"}, {"head", ""}, "body"},
        TBlockThenBodyCase{
            "CrLfCrLfInOnePacket", {"head\r\n\r\n\r\nbody"}, {"head", ""}, "\r\nbody"}),
    RowName<TBlockThenBodyCase>);

TEST(LineReading, ManyLinesInOneBufferComeOutInOrder) {
  // Far more lines than one packet holds: lines are cut from the buffer and
  // refilled across packet boundaries.
  constexpr int kLines = 200000;
  std::string text;
  for (int i = 0; i < kLines; ++i) text += "line " + std::to_string(i) + "\r\n";
  // The text, about 2.5 MB, goes out in one send step rather than through TPacketServer, so the
  // reads may split it anywhere, even between a CR and its LF.
  ScriptServer server(steps::Play({steps::Send(text), steps::Hold()}));
  TTCPBlockSocket sock;
  sock.SetConvertLineEnd(true);
  ConnectTo(sock, server);
  for (int i = 0; i < kLines; ++i) {
    const std::string line = sock.RecvString(kReadTimeoutMs);
    // Asserts here and below end the test at the first bad line; one lost or extra line would
    // otherwise make every later comparison fail too.
    ASSERT_EQ(sock.LastError(), 0) << "at line " << i;
    ASSERT_EQ(line, "line " + std::to_string(i));
  }
  EXPECT_EQ(sock.LineBuffer(), "");
}

struct TMaxLineCase {
  const char* Name;
  std::vector<std::string> Packets;
  bool ConvertLineEnd;
  int ExpectedError;
  std::string ExpectedLine;
  // After WSAENOBUFS this depends on whether the line's end was found: without one the bytes stay
  // in the buffer, with one the long line is discarded and only what follows it remains.
  std::string LeftInBuffer;
};

class MaxLineLength : public ::testing::TestWithParam<TMaxLineCase> {};

TEST_P(MaxLineLength, CapsTheLineNotTheBytesAfterIt) {
  const TMaxLineCase& c = GetParam();
  TTCPBlockSocket sock;
  TPacketServer server(sock, c.Packets);
  sock.SetConvertLineEnd(c.ConvertLineEnd);
  // The limit counts the line without its terminator: "0123456789\r\n" passes although it is
  // twelve bytes, while eleven bytes with no line end fail.
  sock.SetMaxLineLength(10);
  ConnectTo(sock, server.Server());
  // A short timeout: cases that wait for more data end with 10060.
  const std::string line = sock.RecvString(800);
  EXPECT_EQ(sock.LastError(), c.ExpectedError);
  EXPECT_EQ(line, c.ExpectedLine);
  EXPECT_EQ(sock.LineBuffer(), c.LeftInBuffer);
}

// The cap applies to the line gathered so far, not to one read: "012345" and "67890" each fit, but
// together make eleven bytes and fail. Without conversion a trailing CR may be the first half of
// the terminator, so "0123456789\r" is not over the limit yet; the call waits for an LF, and times
// out with all eleven bytes kept if none comes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaxLineLength,
    ::testing::Values(
        TMaxLineCase{"ElevenBytesWithoutEnd", {"01234567890"}, true, WSAENOBUFS, "", "01234567890"},
        TMaxLineCase{"LongLineFoundInSamePassIsGone",
                     {"0123456789AB\r\nnext"},
                     true,
                     WSAENOBUFS,
                     "",
                     "next"},
        TMaxLineCase{"ShortLineWithManyBytesAfterIt",
                     {"short\r\n0123456789abcdefghij"},
                     true,
                     0,
                     "short",
                     "0123456789abcdefghij"},
        TMaxLineCase{"LineOfExactlyTheLimit", {"0123456789\r\n"}, true, 0, "0123456789", ""},
        TMaxLineCase{"PartialTerminatorAtLimitWaitsForRest",
                     {"0123456789\r", "\n"},
                     false,
                     0,
                     "0123456789",
                     ""},
        TMaxLineCase{"LoneCrAtLimitEndsTheLine", {"0123456789\r", "\n"}, true, 0, "0123456789", ""},
        TMaxLineCase{"CapCountsTheLineAcrossReads",
                     {"012345", "67890"},
                     true,
                     WSAENOBUFS,
                     "",
                     "01234567890"},
        TMaxLineCase{"TrailingCrAtTheCapIsNotCountedAcrossReads",
                     {"01234", "56789\r"},
                     false,
                     WSAETIMEDOUT,
                     "",
                     "0123456789\r"}),
    RowName<TMaxLineCase>);

TEST(MaxLineLength, ShortLineCompletedByALargePacketIsAccepted) {
  // A header line split across packets whose second packet also carries a
  // large body must not count the body against the line cap.
  const std::string body(60000, 'b');
  TTCPBlockSocket sock;
  // The first ten bytes of the header come alone; the second packet adds the eleven that complete
  // it, the empty line and 60000 body bytes. Checking the whole buffer against the cap of 1024
  // would reject a line of 21 bytes.
  TPacketServer server(sock, {"Content-Le", "ngth: 60000\r\n\r\n" + body});
  sock.SetConvertLineEnd(true);
  sock.SetMaxLineLength(1024);
  ConnectTo(sock, server.Server());
  EXPECT_EQ(sock.RecvString(kReadTimeoutMs), "Content-Length: 60000");
  ASSERT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.RecvString(kReadTimeoutMs), "");
  ASSERT_EQ(sock.LastError(), 0);
  // The line cap does not limit a read by count, so 60000 bytes come through with the cap still at
  // 1024.
  EXPECT_EQ(sock.RecvBufferStr(60000, kReadTimeoutMs), body);
}

// The lone CR or LF that ended a line waits for its partner across a call
// that timed out before any byte came: the next byte still decides it.
struct TCarryCase {
  const char* Name;
  // Must be "abc" plus a single CR or LF, since the test expects "abc" from the first read and
  // nothing from the second.
  std::string First;
  std::string Second;
  std::vector<std::string> LinesAfter;
};

class CarryOver : public ::testing::TestWithParam<TCarryCase> {};

TEST_P(CarryOver, SurvivesACallThatGotNoByte) {
  const TCarryCase& c = GetParam();
  // Declared before the server because the script's predicate holds a reference to it. Atomic, so
  // the script may poll it from another thread while the test sets it.
  std::atomic<bool> timedOut{false};
  ScriptServer server(
      steps::Play({steps::Send(c.First), steps::Await([&timedOut] { return timedOut.load(); }),
                   steps::Send(c.Second), steps::Hold()}));
  TTCPBlockSocket sock;
  sock.SetConvertLineEnd(true);
  ConnectTo(sock, server);
  ASSERT_EQ(sock.RecvString(kReadTimeoutMs), "abc");
  ASSERT_EQ(sock.LastError(), 0);
  // The lone CR or LF has already ended "abc", so nothing is left to return. This call must time
  // out without forgetting which byte ended that line.
  EXPECT_EQ(sock.RecvString(50), "");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  // Releases the second send only once the timeout has been seen; sent earlier, the bytes could
  // arrive within the 50 ms call and the case would test nothing.
  timedOut = true;
  for (const std::string& expected : c.LinesAfter) {
    const std::string line = sock.RecvString(kReadTimeoutMs);
    ASSERT_EQ(sock.LastError(), 0) << "before line \"" << expected << "\"";
    EXPECT_EQ(line, expected);
  }
  EXPECT_EQ(sock.LineBuffer(), "");
}

// If the timeout lost the carried byte, "CrThenLf" would yield an empty line before "def". The
// other cases guard against dropping too much: a second CR still ends an empty line, and the "d"
// of plain text is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, CarryOver,
    ::testing::Values(TCarryCase{"CrThenLf", "abc\r", "\ndef\r\n", {"def"}},
                      TCarryCase{"LfThenCr", "abc\n", "\rdef\n", {"def"}},
                      TCarryCase{"CrThenCrIsAnEmptyLine", "abc\r", "\rdef\r\n", {"", "def"}},
                      TCarryCase{"CrThenText", "abc\r", "def\r\n", {"def"}}),
    RowName<TCarryCase>);

struct TLineLimitCase {
  const char* Name;
  // True gives each pass the full timeout; false makes one timeout cover the whole call.
  bool InterPacketTimeout;
  std::int32_t Timeout;
  std::string Expected;
  int ExpectedError;
  std::string LeftInBuffer;
};

class LineLimit : public ::testing::TestWithParam<TLineLimitCase> {};

// The line is gathered in two passes, the line buffer and then bytes the
// system already holds. With the timeout covering the whole call, a poll
// (0) is spent by the first pass and the bytes it had stay; -1 never runs
// out.
TEST_P(LineLimit, PerPassOrForTheWholeCall) {
  const TLineLimitCase& c = GetParam();
  TTCPBlockSocket sock;
  TPacketServer server(sock, {"hello\r\nab", "cd\r\nef"});
  sock.SetConvertLineEnd(true);
  ConnectTo(sock, server.Server());
  ASSERT_EQ(sock.RecvString(kReadTimeoutMs), "hello");
  ASSERT_EQ(sock.LineBuffer(), "ab");
  // A poll cannot wait for the second packet, so it has to be there before the timeout under test
  // starts. Otherwise "PollPerPass" would depend on how fast the packet arrives.
  ASSERT_TRUE(sock.CanRead(kReadTimeoutMs));
  // Changed only after the setup reads, so that they run the same way in all cases.
  sock.SetInterPacketTimeout(c.InterPacketTimeout);
  EXPECT_EQ(sock.RecvString(c.Timeout), c.Expected);
  EXPECT_EQ(sock.LastError(), c.ExpectedError);
  EXPECT_EQ(sock.LineBuffer(), c.LeftInBuffer);
}

// The same poll gives opposite results: per pass, the second pass still runs and joins "ab" and
// "cd"; for the whole call, it times out and "ab" stays in the buffer for a later read.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineLimit,
    ::testing::Values(TLineLimitCase{"PollPerPass", true, 0, "abcd", 0, "ef"},
                      TLineLimitCase{"PollForTheWholeCall", false, 0, "", WSAETIMEDOUT, "ab"},
                      TLineLimitCase{"WholeCallWithoutLimit", false, -1, "abcd", 0, "ef"},
                      TLineLimitCase{"WholeCallWithTimeToSpare", false, kReadTimeoutMs, "abcd", 0,
                                     "ef"}),
    RowName<TLineLimitCase>);

struct TTrickleCase {
  const char* Name;
  bool ConvertLineEnd;
  // The peer sends nothing but "a", so neither terminator ever appears, in whole or in part.
  std::string Terminator;
};

class WholeCallLimit : public ::testing::TestWithParam<TTrickleCase> {};

// The peer sends a byte every 50 ms and never a terminator: each read comes
// well within the timeout, but with the timeout covering the whole call the
// reads add up and the call ends when it is spent, keeping what it gathered.
TEST_P(WholeCallLimit, EndsALineThatTrickles) {
  constexpr std::int32_t kLimitMs = 300;
  // 400 bytes at 50 ms apart last about 20 seconds. A limit that restarted with each byte would
  // keep the call going far past the 10 second bound below, while a limit of 300 ms for the whole
  // call ends it after a handful of bytes.
  ScriptServer server(
      [](zentrelix::test::ScriptPeer& peer) { peer.Trickle(std::string(400, 'a'), 50); });
  TTCPBlockSocket sock;
  sock.SetConvertLineEnd(GetParam().ConvertLineEnd);
  sock.SetInterPacketTimeout(false);
  ConnectTo(sock, server);
  // Taken after connecting, so only the receive call is measured.
  const auto start = zentrelix::test::Clock::now();
  EXPECT_EQ(sock.RecvTerminated(kLimitMs, GetParam().Terminator), "");
  const long took = zentrelix::test::ElapsedMs(start);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  // Leaves 50 ms of slack for timer granularity; the upper bound is wide so that a slow machine
  // does not fail the test.
  EXPECT_GE(took, kLimitMs - 50) << "ended before the limit";
  EXPECT_LT(took, 10000);
  const std::string kept = sock.LineBuffer();
  EXPECT_FALSE(kept.empty());
  // How many bytes arrive in time varies from run to run, so only their content is checked.
  EXPECT_EQ(kept, std::string(kept.size(), 'a'));
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeCallLimit,
                         ::testing::Values(TTrickleCase{"LineEnds", true, "\r\n"},
                                           TTrickleCase{"OtherTerminator", false, "<END>"}),
                         RowName<TTrickleCase>);

TEST(ExactCount, BytesBeyondTheCountWaitInTheLineBuffer) {
  TTCPBlockSocket sock;
  TPacketServer server(sock, {"0123456789abcde"});
  ConnectTo(sock, server.Server());
  char buf[10] = {};
  EXPECT_EQ(sock.RecvBufferEx(buf, 10, kReadTimeoutMs), 10);
  EXPECT_EQ(sock.LastError(), 0);
  // The array has no room for a terminating zero, so the length is passed explicitly.
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(sock.LineBuffer(), "abcde");
  // The next receive of any kind starts with them.
  EXPECT_EQ(sock.RecvByte(kReadTimeoutMs), 'a');
  EXPECT_EQ(sock.RecvPacket(kReadTimeoutMs), "bcde");
}

TEST(ExactCount, CountGatheredOverSeveralPackets) {
  TTCPBlockSocket sock;
  TPacketServer server(sock, {"ab", "cd", "efgh"});
  ConnectTo(sock, server.Server());
  // The third packet is cut in the middle: its "e" completes the count and "fgh" waits in the line
  // buffer.
  EXPECT_EQ(sock.RecvBufferStr(5, kReadTimeoutMs), "abcde");
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.LineBuffer(), "fgh");
}

TEST(ExactCount, ShortArrivalGivesNothingAndTimesOut) {
  TTCPBlockSocket sock;
  TPacketServer server(sock, {"abc"});
  ConnectTo(sock, server.Server());
  // Unlike a line read that times out, a read by count does not put its bytes back: the three that
  // arrived are neither returned nor left in the line buffer.
  EXPECT_EQ(sock.RecvBufferStr(5, 400), "");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_EQ(sock.LineBuffer(), "");
}

struct TCountLimitCase {
  const char* Name;
  bool InterPacketTimeout;
  std::int32_t Timeout;
  std::string Expected;
  int ExpectedError;
};

class ExactCountLimit : public ::testing::TestWithParam<TCountLimitCase> {};

// The count is gathered in two passes, the line buffer and then bytes the
// system already holds. With the timeout covering the whole call, a poll
// (0) is spent by the first pass; -1 never runs out.
TEST_P(ExactCountLimit, PerPassOrForTheWholeCall) {
  const TCountLimitCase& c = GetParam();
  TTCPBlockSocket sock;
  TPacketServer server(sock, {"hello\r\nab", "cdef"});
  sock.SetConvertLineEnd(true);
  ConnectTo(sock, server.Server());
  ASSERT_EQ(sock.RecvString(kReadTimeoutMs), "hello");
  ASSERT_EQ(sock.LineBuffer(), "ab");
  ASSERT_TRUE(sock.CanRead(kReadTimeoutMs));
  sock.SetInterPacketTimeout(c.InterPacketTimeout);
  // Six is the two buffered bytes plus the four of the second packet, so neither pass can fill the
  // count alone.
  EXPECT_EQ(sock.RecvBufferStr(6, c.Timeout), c.Expected);
  EXPECT_EQ(sock.LastError(), c.ExpectedError);
}

// With a limit for the whole call, the poll is used up on "ab" and the read fails although "cdef"
// has already arrived. With -1 the second pass goes ahead.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExactCountLimit,
    ::testing::Values(TCountLimitCase{"PollPerPass", true, 0, "abcdef", 0},
                      TCountLimitCase{"PollForTheWholeCall", false, 0, "", WSAETIMEDOUT},
                      TCountLimitCase{"WholeCallWithoutLimit", false, -1, "abcdef", 0}),
    RowName<TCountLimitCase>);

TEST(ExactCount, LineBufferServesBeforeTheSystem) {
  TTCPBlockSocket sock;
  TPacketServer server(sock, {"hello\r\n12345678", "90"});
  sock.SetConvertLineEnd(true);
  ConnectTo(sock, server.Server());
  EXPECT_EQ(sock.RecvString(kReadTimeoutMs), "hello");
  std::string out;
  // Eight of the ten bytes come from the line buffer and "90" from the next packet; the digits in
  // order show that the buffer is emptied first.
  sock.RecvStreamSize(out, kReadTimeoutMs, 10);
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(out, "1234567890");
}

TEST(ExactCount, StreamSizeInChunksAcrossPackets) {
  std::string data;
  // The letters repeat every 26 bytes and 7000 is no multiple of 26, so a lost, doubled or swapped
  // piece would show up in the comparison.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  TTCPBlockSocket sock;
  // In pieces of 7000, fourteen end at byte 98000, so the packet boundary at 100000 falls inside
  // the fifteenth, and the last piece has only 6000 bytes.
  TPacketServer server(sock, {data.substr(0, 100000), data.substr(100000)});
  sock.SetSendMaxChunk(7000);  // pieces that do not line up with the packets
  ConnectTo(sock, server.Server());
  // Text already in the string must survive, which shows that RecvStreamSize appends rather than
  // replaces.
  std::string out = "prefix:";
  sock.RecvStreamSize(out, kReadTimeoutMs, static_cast<std::int32_t>(data.size()));
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(out, "prefix:" + data);
}

}  // namespace
