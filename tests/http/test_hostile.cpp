// The client's limits against servers that try to hold a worker or its
// memory: endless bodies, endless header lines, trickled replies and huge
// announced sizes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "http/http_fixture.h"
#include "net/http/httpclient.h"
#include "net/socket/tcpblocksocket.h"

namespace {

using httptest::TFixtureConnection;
using httptest::TFixtureServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCap = 256 * 1024;

std::unique_ptr<THTTPClient> MakeClient(int timeoutMs) {
  auto client = std::make_unique<THTTPClient>();
  client->SetProtocol("1.1");
  client->SetTimeout(timeoutMs);
  return client;
}

// Sends `head`, then floods `pattern` for up to `floodMs`.
TFixtureServer::TScript HeadThenFlood(std::string head, std::string pattern, int floodMs = 4000) {
  return [head, pattern, floodMs](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(head);
    conn.Flood(pattern, floodMs);
  };
}

struct CapRow {
  const char* name;
  std::string head;
};

class BodyCap : public testing::TestWithParam<CapRow> {};

TEST_P(BodyCap, KeepsTheFirstBytesEndsNormallyAndCloses) {
  TFixtureServer server(HeadThenFlood(GetParam().head, std::string(4096, 'm')));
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
    [](const testing::TestParamInfo<CapRow>& info) { return std::string(info.param.name); });

TEST(BodyCap, BodyBelowTheCapIsUntouched) {
  TFixtureServer server([](TFixtureConnection& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    conn.WaitClientClose(1000);
  });
  auto client = MakeClient(2000);
  client->SetMaxBodySize(10);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "0123456789");
  EXPECT_NE(client->Sock().Socket(), kInvalidSocket);  // complete: kept alive
}

TEST(HeaderLimit, EndlessHeaderLineFails) {
  TFixtureServer server(HeadThenFlood("HTTP/1.1 200 OK\r\nX-Endless: ", std::string(4096, 'h')));
  auto client = MakeClient(2000);
  client->SetMaxHeaderLineLength(64 * 1024);
  const auto start = Clock::now();
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(client->Sock().LastError(), WSAENOBUFS);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  EXPECT_EQ(client->Sock().MaxLineLength(), 0);  // the socket's own setting is back
}

TEST(HeaderLimit, EndlessStatusLineFails) {
  TFixtureServer server(HeadThenFlood("HTTP/1.1 200 ", std::string(4096, 's')));
  auto client = MakeClient(2000);
  client->SetMaxHeaderLineLength(64 * 1024);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Sock().LastError(), WSAENOBUFS);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
}

TEST(HeaderLimit, EndlessHeaderLinesFail) {
  TFixtureServer server(HeadThenFlood("HTTP/1.1 200 OK\r\n", "X-Again: 1\r\n"));
  auto client = MakeClient(2000);
  client->SetMaxHeaderLineLength(64 * 1024);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_LE(client->Headers().size(), 1002u);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
}

TEST(HeaderLimit, EndlessInterimAnswersFail) {
  TFixtureServer server(HeadThenFlood("", "HTTP/1.1 100 Continue\r\n\r\n"));
  auto client = MakeClient(2000);
  client->SetMaxHeaderLineLength(64 * 1024);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_LE(client->Headers().size(), 200u);
}

TEST(HeaderLimit, LongButAllowedLinesPass) {
  const std::string value(60 * 1024, 'v');
  TFixtureServer server([&value](TFixtureConnection& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nX-Big: " + value + "\r\nContent-Length: 2\r\n\r\nok");
    conn.WaitClientClose(1000);
  });
  auto client = MakeClient(2000);
  client->SetMaxHeaderLineLength(64 * 1024);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "ok");
}

struct DeadlineRow {
  const char* name;
  std::string head;     // sent at once
  std::string trickle;  // then one byte every 100 ms
};

class Deadline : public testing::TestWithParam<DeadlineRow> {};

TEST_P(Deadline, TrickledReplyEndsInTime) {
  const DeadlineRow& row = GetParam();
  TFixtureServer server([&row](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(row.head);
    conn.Trickle(row.trickle, 100);
  });
  auto client = MakeClient(1000);  // each byte comes well within the timeout
  client->SetExchangeDeadline(800);
  const auto start = Clock::now();
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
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
    [](const testing::TestParamInfo<DeadlineRow>& info) { return std::string(info.param.name); });

TEST(Deadline, HugeAnnouncedSizesReserveNothing) {
  // The server announces far more than it sends, then stalls.
  const char* heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7ffffff0\r\nabc",
  };
  for (const char* head : heads) {
    TFixtureServer server([head](TFixtureConnection& conn) {
      conn.ReadHead();
      conn.Send(head);
      conn.Idle(3000);
    });
    auto client = MakeClient(5000);
    client->SetExchangeDeadline(500);
    const auto start = Clock::now();
    EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/"))) << head;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000)) << head;
    EXPECT_LT(client->Document().Bytes().capacity(), 1024u * 1024u) << head;
  }
}

TEST(Deadline, EndlessBodyWithoutCapEndsInTime) {
  TFixtureServer server(HeadThenFlood("HTTP/1.1 200 OK\r\n\r\n", std::string(4096, 'e'), 3000));
  auto client = MakeClient(2000);
  client->SetExchangeDeadline(300);
  const auto start = Clock::now();
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(client->ResultCode(), 200);
}

TEST(Deadline, WithoutLimitsATrickledBodyOutlastsTheTimeout) {
  // The default keeps the per-packet timeout: a body that trickles in for
  // longer than Timeout as a whole still arrives.
  TFixtureServer server([](TFixtureConnection& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    conn.Trickle("trickled", 80);
    conn.WaitClientClose(1000);
  });
  auto client = MakeClient(400);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "trickled");
}

}  // namespace
