// The client's limits against servers that try to hold a worker or its
// memory: endless bodies, endless header lines, huge header blocks,
// trickled replies, huge announced sizes, and framings that do not add up.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http/httpclient.h"
#include "net/socket/tcpblocksocket.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/scriptserver.h"

namespace {

using zentrelix::test::Clock;
using zentrelix::test::kPeerWaitMs;
using zentrelix::test::RowName;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;

constexpr std::size_t kCap = 256 * 1024;

std::unique_ptr<THTTPClient> MakeClient(int timeoutMs) {
  auto client = std::make_unique<THTTPClient>();
  client->SetProtocol("1.1");
  client->SetTimeout(timeoutMs);
  return client;
}

// Sends `head`, then floods `pattern` for up to `floodMs`; `clientWent`
// (when given) tells whether the flood ended because the client went away.
ScriptServer::Script HeadThenFlood(std::string head, std::string pattern, int floodMs = 4000,
                                   bool* clientWent = nullptr) {
  return [head, pattern, floodMs, clientWent](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(head);
    const bool went = conn.Flood(pattern, floodMs);
    if (clientWent != nullptr) *clientWent = went;
  };
}

struct CapRow {
  const char* name;
  std::string head;
};

class BodyCap : public testing::TestWithParam<CapRow> {};

TEST_P(BodyCap, KeepsTheFirstBytesEndsNormallyAndCloses) {
  ScriptServer server(HeadThenFlood(GetParam().head, std::string(4096, 'm')));
  auto client = MakeClient(2000);
  client->SetMaxBodySize(kCap);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_EQ(client->Document().Size(), kCap);
  EXPECT_EQ(client->Document().Bytes(), std::string(kCap, 'm'));
  EXPECT_EQ(client->Document().Position(), 0u);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
}

INSTANTIATE_TEST_SUITE_P(
    Framings, BodyCap,
    testing::Values(
        CapRow{"UntilClose", "HTTP/1.1 200 OK\r\n\r\n"},
        CapRow{"HugeContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n"},
        CapRow{"ContentLengthBeyond32Bits",
               "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n"},
        CapRow{"ContentLengthBeyond64Bits",
               "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
        CapRow{"HugeChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n"}),
    RowName<CapRow>);

TEST(BodyCap, BodyBelowTheCapIsUntouched) {
  ScriptServer server([](ScriptPeer& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    conn.WaitClosed(1000);
  });
  auto client = MakeClient(2000);
  client->SetMaxBodySize(10);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "0123456789");
  EXPECT_NE(client->Sock().Socket(), kInvalidSocket);  // complete: kept alive
}

// A head that never ends, in each of the places where the client reads
// lines. The flood lasts four seconds: a client without its limits would
// read on until the flood's close, and fail with a reset after a head of
// thousands of lines.
struct EndlessRow {
  const char* name;
  std::string head;        // sent once
  std::string pattern;     // then again and again
  std::int32_t lastError;  // 0: any
  int code;                // the status once read; -1: any
  std::size_t maxHeaders;  // lines the client keeps at most
};

class HeaderLimit : public testing::TestWithParam<EndlessRow> {};

TEST_P(HeaderLimit, EndlessHeadFailsAndLeavesTheSocketAsItWas) {
  const EndlessRow& row = GetParam();
  ScriptServer server(HeadThenFlood(row.head, row.pattern));
  auto client = MakeClient(2000);
  client->SetMaxHeaderLineLength(64 * 1024);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  if (row.lastError != 0) {
    EXPECT_EQ(client->Sock().LastError(), row.lastError);
  }
  if (row.code >= 0) {
    EXPECT_EQ(client->ResultCode(), row.code);
  }
  EXPECT_LE(client->Headers().size(), row.maxHeaders);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  EXPECT_EQ(client->Sock().MaxLineLength(), 0);  // the socket's own setting is back
}

INSTANTIATE_TEST_SUITE_P(
    Places, HeaderLimit,
    testing::Values(
        EndlessRow{"HeaderLine", "HTTP/1.1 200 OK\r\nX-Endless: ", std::string(4096, 'h'),
                   WSAENOBUFS, 200, 2},
        EndlessRow{"StatusLine", "HTTP/1.1 200 ", std::string(4096, 's'), WSAENOBUFS, -1, 1},
        EndlessRow{"HeaderLines", "HTTP/1.1 200 OK\r\n", "X-Again: 1\r\n", 0, 200, 1002},
        EndlessRow{"InterimAnswers", "", "HTTP/1.1 100 Continue\r\n\r\n", 0, -1, 200}),
    RowName<EndlessRow>);

TEST(HeaderLimits, LongButAllowedLinesPass) {
  const std::string value(60 * 1024, 'v');
  ScriptServer server([&value](ScriptPeer& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nX-Big: " + value + "\r\nContent-Length: 2\r\n\r\nok");
    conn.WaitClosed(1000);
  });
  auto client = MakeClient(2000);
  client->SetMaxHeaderLineLength(64 * 1024);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "ok");
}

// Bytes a head takes as the block cap counts them: each line with CR LF.
std::size_t HeadBytes(const std::vector<std::string>& lines) {
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size() + 2;
  return bytes;
}

TEST(HeaderBlockLimit, HugeHeadFailsEarlyAndHoldsNoMoreThanTheCap) {
  // 990 lines of 65,000 bytes: each line within the line cap, the count
  // within the line-count cap, and some 64 MB as a whole.
  constexpr int kLines = 990;
  const std::string line = "X-Big: " + std::string(65000 - 9, 'h') + "\r\n";
  int linesSent = 0;
  ScriptServer server([&line, &linesSent](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    if (!conn.Send("HTTP/1.1 200 OK\r\n")) return;
    for (int i = 0; i < kLines && conn.Send(line); ++i) ++linesSent;
    conn.Send("Content-Length: 2\r\n\r\nok");
    conn.WaitClosed();
  });
  constexpr std::size_t kBlockCap = 64 * 1024;
  auto client = MakeClient(2000);
  client->SetMaxHeaderLineLength(64 * 1024);
  client->SetMaxHeaderBlockSize(kBlockCap);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_LE(HeadBytes(client->Headers()), kBlockCap);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  server.Finish();
  EXPECT_LT(linesSent, kLines) << "the client read the whole head";
}

// Heads around a cap of 1 KiB, each line counted with its CR LF.
constexpr std::size_t kSmallCap = 1024;

std::string Padded(std::size_t length) { return "X-Pad: " + std::string(length - 9, 'p') + "\r\n"; }

// "HTTP/1.1 200 OK" and "Content-Length: 2", both with CR LF, the pad line
// and the empty line: `bytes` in all.
std::string FinalHead(std::size_t bytes) {
  return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + Padded(bytes - 17 - 19 - 2) + "\r\n";
}

// "HTTP/1.1 100 Continue" with CR LF, and its empty line.
const std::string kInterim = "HTTP/1.1 100 Continue\r\n\r\n";

// A chunked reply of "ok" whose trailer, empty line included, takes `bytes`.
std::string TrailerReply(std::size_t bytes) {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
         Padded(bytes - 2) + "\r\n";
}

struct BlockRow {
  const char* name;
  std::string reply;
  bool passes;
};

class HeaderBlockCap : public testing::TestWithParam<BlockRow> {};

TEST_P(HeaderBlockCap, HeadsUpToTheCapPassAndOneByteMoreFails) {
  const BlockRow& row = GetParam();
  ScriptServer server([&row](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(row.reply);
    conn.WaitClosed();
  });
  auto client = MakeClient(2000);
  client->SetMaxHeaderBlockSize(kSmallCap);
  EXPECT_EQ(client->HTTPMethod("GET", server.Url("/")), row.passes);
  if (row.passes) {
    EXPECT_EQ(client->Document().Bytes(), "ok");
    EXPECT_NE(client->Sock().Socket(), kInvalidSocket);
  } else {
    EXPECT_LE(HeadBytes(client->Headers()), kSmallCap);
    EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Heads, HeaderBlockCap,
    testing::Values(BlockRow{"AtTheCap", FinalHead(kSmallCap) + "ok", true},
                    BlockRow{"OneByteOver", FinalHead(kSmallCap + 1) + "ok", false},
                    BlockRow{"InterimAnswerAndFinalAtTheCap",
                             kInterim + FinalHead(kSmallCap - kInterim.size()) + "ok", true},
                    BlockRow{"InterimAnswerCountsToo",
                             kInterim + FinalHead(kSmallCap - kInterim.size() + 1) + "ok", false},
                    BlockRow{"TrailerAtTheCap", TrailerReply(kSmallCap), true},
                    BlockRow{"TrailerOneByteOver", TrailerReply(kSmallCap + 1), false}),
    RowName<BlockRow>);

// Framings that RFC 9112 section 6.3 gives no length for (the reply cannot
// be told from what follows it), or no body this client can read. The
// server sends the reply and closes, so a
// client that takes it as complete would end with success.
struct BadFramingRow {
  const char* name;
  std::string reply;
};

class MalformedFraming : public testing::TestWithParam<BadFramingRow> {};

TEST_P(MalformedFraming, FailsTheExchangeAndClosesTheConnection) {
  const BadFramingRow& row = GetParam();
  ScriptServer server([&row](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(row.reply);
    conn.Close();
  });
  auto client = MakeClient(2000);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), 200);  // the head was read: the framing failed
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Framings, MalformedFraming,
    testing::Values(
        BadFramingRow{"ChunkSizeNotHex", kChunkedHead + "ZZZZ\r\n\r\n"},
        BadFramingRow{"ChunkSizeMissing", kChunkedHead + ";name=value\r\n\r\n"},
        BadFramingRow{"ChunkSizeAfterDataNotHex", kChunkedHead + "5\r\nhello\r\nxyz\r\n\r\n"},
        BadFramingRow{"ChunkSizeOverflows", kChunkedHead + "100000000\r\nabc"},
        BadFramingRow{"NegativeContentLength",
                      "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"},
        BadFramingRow{"ContentLengthNotANumber",
                      "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"},
        BadFramingRow{"EmptyContentLength", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nhello"},
        BadFramingRow{"TwoDifferentContentLengths",
                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello!!"},
        BadFramingRow{"ListOfDifferentContentLengths",
                      "HTTP/1.1 200 OK\r\nContent-Length: 7, 5\r\n\r\nhello!!"},
        // A final coding other than chunked leaves a body still coded.
        BadFramingRow{"CodingThatOnlyContainsChunked",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\n\r\nhello"},
        BadFramingRow{"ChunkedNotTheFinalCoding",
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                      "5\r\nhello\r\n0\r\n"}),
    RowName<BadFramingRow>);

// Framings that do give a length, though not the one a loose reading finds.
struct FramingRow {
  const char* name;
  std::string reply;
  bool serverCloses;  // after the reply; otherwise it waits for the client's close
  std::string body;
  bool kept;  // the connection stays for the next exchange
};

class ValidFraming : public testing::TestWithParam<FramingRow> {};

TEST_P(ValidFraming, ReadsTheBodyItFramesAndKeepsOnlyATrustedConnection) {
  const FramingRow& row = GetParam();
  ScriptServer server([&row](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(row.reply);
    if (row.serverCloses) {
      conn.Close();
    } else {
      conn.WaitClosed();
    }
  });
  // Shorter than the server's wait: a client that waits for a close in
  // place of a length it was given fails.
  auto client = MakeClient(2000);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), row.body);
  EXPECT_EQ(client->Sock().Socket() != kInvalidSocket, row.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Framings, ValidFraming,
    testing::Values(
        // RFC 9112 section 6.3, item 3: Transfer-Encoding wins, and the connection is not kept.
        FramingRow{"ChunkedBesideContentLength",
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
                   "5\r\nhello\r\n0\r\n\r\n",
                   false, "hello", false},
        // Item 5: the same length twice is one length.
        FramingRow{"ListOfEqualContentLengths",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", false, "hello", true},
        FramingRow{"EqualContentLengthsOnTwoLines",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 05\r\n\r\nhello", false,
                   "hello", true},
        // Item 1: an answer without a body needs no length.
        FramingRow{"BadLengthOnAnAnswerWithoutBody",
                   "HTTP/1.1 204 No Content\r\nContent-Length: -5\r\n\r\n", false, "", true}),
    RowName<FramingRow>);

struct DeadlineRow {
  const char* name;
  std::string head;     // sent at once
  std::string trickle;  // then one byte every 100 ms: four seconds or more
};

class Deadline : public testing::TestWithParam<DeadlineRow> {};

TEST_P(Deadline, TrickledReplyEndsInTime) {
  const DeadlineRow& row = GetParam();
  std::size_t trickled = 0;
  ScriptServer server([&row, &trickled](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(row.head);
    trickled = conn.Trickle(row.trickle, 100);
  });
  auto client = MakeClient(1000);  // each byte comes well within the timeout
  client->SetExchangeDeadline(800);
  const auto start = Clock::now();
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(700)) << "not cut short";
  server.Finish();
  EXPECT_LT(trickled, row.trickle.size()) << "the client read on to the end";
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  EXPECT_TRUE(client->Sock().InterPacketTimeout());  // restored after the exchange
}

INSTANTIATE_TEST_SUITE_P(
    Stages, Deadline,
    testing::Values(
        DeadlineRow{"StatusLine", "", "HTTP/1.1 200 OK and a very long reason phrase\r\n"},
        DeadlineRow{"EmptyLinesBeforeStatus", "", std::string(100, '\n')},
        DeadlineRow{"HeaderLines", "HTTP/1.1 200 OK\r\n", std::string(50, 'X') + ": y\r\n"},
        DeadlineRow{"SizedBody", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
                    std::string(100, 'b')},
        DeadlineRow{"ChunkedBody", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n1\r\nd\r\n1\r\ne\r\n1\r\nf\r\n1\r\ng\r\n"},
        DeadlineRow{"BodyUntilClose", "HTTP/1.1 200 OK\r\n\r\n", std::string(100, 'c')}),
    RowName<DeadlineRow>);

TEST(Deadline, HugeAnnouncedSizesReserveNothing) {
  // The server announces far more than it sends, then stalls.
  const char* heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7ffffff0\r\nabc",
  };
  for (const char* head : heads) {
    // The server waits for the client to give up; without the deadline the
    // client would wait for a minute, and the server's close would end it.
    bool clientGaveUp = false;
    ScriptServer server([head, &clientGaveUp](ScriptPeer& conn) {
      conn.ReadHead();
      conn.Send(head);
      clientGaveUp = conn.WaitClosed(30000);
    });
    auto client = MakeClient(60000);
    client->SetExchangeDeadline(500);
    EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/"))) << head;
    server.Finish();
    EXPECT_TRUE(clientGaveUp) << head;
    EXPECT_LT(client->Document().Bytes().capacity(), 1024u * 1024u) << head;
  }
}

TEST(Deadline, EndlessBodyWithoutCapEndsInTime) {
  // The body flows for half a minute unless the client goes first.
  bool clientWent = false;
  ScriptServer server(
      HeadThenFlood("HTTP/1.1 200 OK\r\n\r\n", std::string(4096, 'e'), 30000, &clientWent));
  auto client = MakeClient(2000);
  client->SetExchangeDeadline(300);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), 200);
  server.Finish();
  EXPECT_TRUE(clientWent);
}

TEST(Deadline, WithoutLimitsATrickledBodyOutlastsTheTimeout) {
  // The default keeps the per-packet timeout: a body that trickles in for
  // longer than Timeout as a whole still arrives.
  ScriptServer server([](ScriptPeer& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    conn.Trickle("trickled", 80);
    conn.WaitClosed(1000);
  });
  auto client = MakeClient(400);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "trickled");
}

}  // namespace
