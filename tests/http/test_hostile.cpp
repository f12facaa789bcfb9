// The client's limits against servers that try to hold a worker or its
// memory: endless bodies, endless header lines, trickled replies and huge
// announced sizes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/http/httpclient.h"
#include "net/socket/tcpblocksocket.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/scriptserver.h"

namespace {

using zentrelix::test::Clock;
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
