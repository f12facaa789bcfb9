#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "http/http_fixture.h"
#include "net/http/httpclient.h"
#include "net/socket/tcpblocksocket.h"

namespace {

using httptest::Reply;
using httptest::TFixtureConnection;
using httptest::TFixtureServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kAgentLine = "User-Agent: Mozilla/4.0 (compatible; Zentrelix)\r\n";

std::unique_ptr<THTTPClient> MakeClient(int timeoutMs = 3000) {
  auto client = std::make_unique<THTTPClient>();
  client->SetProtocol("1.1");
  client->SetTimeout(timeoutMs);
  return client;
}

// Serves `replies` in turn on one connection, one per request head.
TFixtureServer::TScript Serve(std::vector<std::string> replies) {
  return [replies](TFixtureConnection& conn) {
    for (const std::string& reply : replies) {
      if (conn.ReadHead().empty()) return;
      conn.Send(reply);
    }
    conn.WaitClientClose(1000);
  };
}

// Waits (bounded) until the client's socket sees the server's close.
bool WaitForPeerClose(THTTPClient& client) {
  for (int i = 0; i < 100; ++i) {
    if (client.Sock().CanRead(0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(HttpExchange, DirectRequestHeadAndReply) {
  TFixtureServer server(Serve({Reply(200, "OK", "hello", "Content-Type: text/plain\r\n")}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("get", server.Url("/p?q=1")));

  EXPECT_EQ(server.Received().at(0), "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         server.PortText() +
                                         "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n" +
                                         kAgentLine + "\r\n");
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_EQ(client->ResultString(), "OK");
  EXPECT_EQ(client->Document().Bytes(), "hello");
  EXPECT_EQ(client->Document().Position(), 0u);
  EXPECT_EQ(client->MimeType(), "text/plain");
  EXPECT_EQ(client->DownloadSize(), 5);
  EXPECT_EQ(client->Headers(),
            (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 5",
                                      "Content-Type: text/plain", ""}));
}

TEST(HttpExchange, ProxyRequestUsesAbsoluteTarget) {
  // The fixture plays the proxy: the host in the address is never resolved.
  TFixtureServer proxy(Serve({Reply(200, "OK", "via proxy")}));
  auto client = MakeClient();
  client->SetProxyHost("127.0.0.1");
  client->SetProxyPort(proxy.PortText());
  ASSERT_TRUE(client->HTTPMethod("GET", "HTTP://origin.invalid/p"));

  EXPECT_EQ(proxy.Received().at(0),
            std::string("GET HTTP://origin.invalid:80/p HTTP/1.1\r\nHost: origin.invalid\r\n"
                        "Keep-Alive: 300\r\nProxy-Connection: keep-alive\r\n") +
                kAgentLine + "\r\n");
  EXPECT_EQ(client->Document().Bytes(), "via proxy");
  EXPECT_EQ(client->TargetHost(), "127.0.0.1");
  EXPECT_EQ(client->TargetPort(), proxy.PortText());
}

TEST(HttpExchange, IPv6HostsInEveryTextFormAreBracketed) {
  // Through a proxy, so that the address is only written, never reached.
  struct Row {
    const char* url;
    const char* requestLine;
    const char* hostLine;
  };
  const Row rows[] = {
      {"http://[fe80::]:8080/p", "GET http://[fe80::]:8080/p HTTP/1.1", "Host: [fe80::]:8080"},
      {"http://[::ffff:1.2.3.4]/", "GET http://[::ffff:1.2.3.4]:80/ HTTP/1.1",
       "Host: [::ffff:1.2.3.4]"},
      {"http://[1:2:3:4:5:6:7::]:81/", "GET http://[1:2:3:4:5:6:7::]:81/ HTTP/1.1",
       "Host: [1:2:3:4:5:6:7::]:81"},
  };
  for (const Row& row : rows) {
    TFixtureServer proxy(Serve({Reply(200, "OK", "")}));
    auto client = MakeClient();
    client->SetProxyHost("127.0.0.1");
    client->SetProxyPort(proxy.PortText());
    ASSERT_TRUE(client->HTTPMethod("GET", row.url)) << row.url;
    const std::string received = proxy.Received().at(0);
    EXPECT_EQ(received.rfind(std::string(row.requestLine) + "\r\n", 0), 0u) << received;
    EXPECT_NE(received.find(std::string("\r\n") + row.hostLine + "\r\n"), std::string::npos)
        << received;
  }
}

TEST(HttpExchange, CredentialsRangeAndCallerLines) {
  TFixtureServer server(Serve({Reply(206, "Partial", "x")}));
  auto client = MakeClient();
  client->SetUserAgent("");
  client->SetKeepAlive(false);
  client->SetRangeStart(100);
  client->Headers() = {"X-Extra: 1"};
  ASSERT_TRUE(client->HTTPMethod("GET", "http://u:p:q@127.0.0.1:" + server.PortText() + "/"));
  EXPECT_EQ(server.Received().at(0), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + server.PortText() +
                                         "\r\nAuthorization: Basic dTpwOnE=\r\n"
                                         "Connection: close\r\nRange: bytes=100-\r\n"
                                         "X-Extra: 1\r\n\r\n");
  EXPECT_EQ(client->RangeStart(), 0);
  EXPECT_EQ(client->RangeEnd(), 0);
  EXPECT_EQ(client->ResultCode(), 206);
}

struct BodyRow {
  const char* name;
  const char* method;
  std::string reply;  // sent after the request head; the server then closes
  bool result;
  int code;
  std::string document;
};

void PrintTo(const BodyRow& row, std::ostream* os) {
  *os << row.name;
}

class BodyFraming : public testing::TestWithParam<BodyRow> {};

TEST_P(BodyFraming, ReadsTheBodyAsFramed) {
  const BodyRow& row = GetParam();
  TFixtureServer server([&row](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(row.reply);
    conn.Idle(150);  // long enough for a sized read to finish before the close
  });
  auto client = MakeClient();
  EXPECT_EQ(client->HTTPMethod(row.method, server.Url("/")), row.result);
  EXPECT_EQ(client->ResultCode(), row.code);
  EXPECT_EQ(client->Document().Bytes(), row.document);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyFraming,
    testing::Values(
        BodyRow{"ContentLength", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", true,
                200, "abc"},
        BodyRow{"ContentLengthZero", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true,
                200, ""},
        BodyRow{"LengthWithoutBlank", "GET", "HTTP/1.1 200 OK\r\nContent-Length:3\r\n\r\nabcdef",
                true, 200, "abc"},
        // Sized past 32 bits: the server's close comes long before the end.
        BodyRow{"LengthBeyond32BitsCutShort", "GET",
                "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nabcdef", false, 200, ""},
        BodyRow{"UntilClose", "GET", "HTTP/1.0 200 OK\r\n\r\nall\r\nof it", true, 200,
                "all\r\nof it"},
        BodyRow{
            "ChunkedWithExtension", "GET",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3;name=value\r\nabc\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: t\r\n\r\n",
            true, 200, "abcabcdefghijklmnopqrstuvwxyz"},
        BodyRow{"ChunkedWinsOverLength", "GET",
                "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "2\r\nxy\r\n0\r\n\r\n",
                true, 200, "xy"},
        BodyRow{"ChunkSizeLineStartingWithBlankEndsBody", "GET",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 1a\r\nabc", true, 200, ""},
        BodyRow{"ChunkSizeBeyondRangeFails", "GET",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nabc", false, 200,
                ""},
        BodyRow{"ChunkedCutShort", "GET",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, 200, ""},
        BodyRow{"LengthCutShort", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", false,
                200, ""},
        BodyRow{"NoContentIgnoresLength", "GET",
                "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, 204, ""},
        BodyRow{"NotModifiedIgnoresLength", "GET",
                "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, 304, ""},
        BodyRow{"HeadIgnoresLength", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true,
                200, ""},
        BodyRow{"LowerCaseHeadIgnoresLength", "head",
                "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, 200, ""},
        BodyRow{"NoStatusLineIsBody", "GET", "<html>hello\nworld", true, 0, "<html>hello\r\nworld"},
        BodyRow{"RedirectReturnedAsIs", "GET",
                "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/\r\nContent-Length: "
                "0\r\n\r\n",
                true, 302, ""},
        BodyRow{"LeadingEmptyLinesSkipped", "GET",
                "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz", true, 200, "z"}),
    [](const testing::TestParamInfo<BodyRow>& info) { return std::string(info.param.name); });

TEST(HttpExchange, BodyStartingWithCrLfAfterALfOnlyHeader) {
  // The header block ends with LF LF at the end of one packet and the body
  // begins with CR LF in the next: both bytes are the body's.
  TFixtureServer server([](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send("HTTP/1.1 200 OK\nContent-Length: 6\n\n");
    conn.Idle(150);
    conn.Send("\r\nbody");
    conn.WaitClientClose(2000);
  });
  auto client = MakeClient(2000);
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/"))) << client->Sock().LastErrorDesc();
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_EQ(client->Document().Bytes(), "\r\nbody");
}

TEST(HttpExchange, HeaderValuesWithoutBlankFrameAKeptAliveBody) {
  // The server keeps the connection: only the length ends the body.
  TFixtureServer server([](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length:5\r\nContent-Type:text/plain\r\n\r\nhello");
    conn.WaitClientClose(3000);
  });
  auto client = MakeClient(2000);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/"))) << client->Sock().LastErrorDesc();
  EXPECT_EQ(client->Document().Bytes(), "hello");
  EXPECT_EQ(client->MimeType(), "text/plain");
  EXPECT_EQ(client->DownloadSize(), 5);
  EXPECT_NE(client->Sock().Socket(), kInvalidSocket);
}

TEST(HttpExchange, InterimAnswerStaysInHeaders) {
  TFixtureServer server(Serve({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), 200);
  ASSERT_GE(client->Headers().size(), 2u);
  EXPECT_EQ(client->Headers()[0], "HTTP/1.1 100 Continue");
  EXPECT_EQ(client->Headers()[1], "HTTP/1.1 200 OK");
  EXPECT_EQ(client->Document().Bytes(), "ok");
}

struct InterimRow {
  const char* name;
  std::string reply;  // sent after the request head; the server then closes
  int code;
  std::vector<std::string> headers;
  std::string document;
};

void PrintTo(const InterimRow& row, std::ostream* os) {
  *os << row.name;
}

class InterimAnswers : public testing::TestWithParam<InterimRow> {};

TEST_P(InterimAnswers, SkippedWithTheirHeaderLinesBeforeTheFinalAnswer) {
  const InterimRow& row = GetParam();
  TFixtureServer server([&row](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(row.reply);
    conn.Idle(150);
  });
  auto client = MakeClient();
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), row.code);
  EXPECT_EQ(client->Headers(), row.headers);
  EXPECT_EQ(client->Document().Bytes(), row.document);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterimAnswers,
    testing::Values(
        InterimRow{"EarlyHints",
                   "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                   200,
                   {"HTTP/1.1 103 Early Hints", "HTTP/1.1 200 OK", "Content-Length: 2", ""},
                   "ok"},
        InterimRow{"ContinueWithHeaderLines",
                   "HTTP/1.1 100 Continue\r\nX-Note: a\r\nContent-Length: 99\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                   200,
                   {"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK", "Content-Length: 2", ""},
                   "ok"},
        InterimRow{
            "SeveralInterimAnswers",
            "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n"
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
            404,
            {"HTTP/1.1 102 Processing", "HTTP/1.1 103 Early Hints", "HTTP/1.1 100 Continue",
             "HTTP/1.1 404 Not Found", "Content-Length: 1", ""},
            "x"},
        // 101 is the final answer of its exchange: what follows is its data.
        InterimRow{"SwitchingProtocolsIsFinal",
                   "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw",
                   101,
                   {"HTTP/1.1 101 Switching Protocols", "Upgrade: x", ""},
                   "raw"}),
    [](const testing::TestParamInfo<InterimRow>& info) { return std::string(info.param.name); });

TEST(HttpExchange, KeepAliveReusesOneConnection) {
  TFixtureServer server(Serve({Reply(200, "OK", "one"), Reply(200, "OK", "two")}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/1")));
  EXPECT_EQ(client->Document().Bytes(), "one");
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  EXPECT_EQ(client->Document().Bytes(), "two");
  EXPECT_EQ(server.Accepted(), 1);
  const std::string received = server.Received().at(0);
  EXPECT_NE(received.find("GET /1 "), std::string::npos);
  EXPECT_NE(received.find("GET /2 "), std::string::npos);
}

TEST(HttpExchange, TrailerIsReadSoTheKeptConnectionServesTheNextAnswer) {
  TFixtureServer server(
      Serve({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\none\r\n0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n",
             Reply(200, "OK", "two")}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/1")));
  EXPECT_EQ(client->Document().Bytes(), "one");
  EXPECT_NE(client->Sock().Socket(), kInvalidSocket);
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_EQ(client->Document().Bytes(), "two");
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(HttpExchange, BytesLeftAfterTheBodyAreNotTakenAsTheNextAnswer) {
  // The first answer carries stray bytes after its body in the same
  // packet. Had the connection been kept, the second request would read
  // them as its status line.
  TFixtureServer server([](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    if (conn.Index() == 0) {
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\noneXYZ");
      if (!conn.ReadHead(1000).empty()) conn.Send(Reply(200, "OK", "reused"));
    } else {
      conn.Send(Reply(200, "OK", "fresh"));
    }
    conn.WaitClientClose(1000);
  });
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/1")));
  EXPECT_EQ(client->Document().Bytes(), "one");
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_EQ(client->Document().Bytes(), "fresh");
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpExchange, TrailerThatNeverEndsKeepsTheAnswerButNotTheConnection) {
  struct Row {
    const char* name;
    bool serverCloses;
  };
  const Row rows[] = {{"server closes after the zero-size chunk", true},
                      {"server goes quiet after the zero-size chunk", false}};
  for (const Row& row : rows) {
    TFixtureServer server([&row](TFixtureConnection& conn) {
      if (conn.ReadHead().empty()) return;
      conn.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n");
      if (row.serverCloses) {
        conn.Close();
      } else {
        conn.WaitClientClose(3000);
      }
    });
    auto client = MakeClient(300);
    EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/"))) << row.name;
    EXPECT_EQ(client->Sock().LastError(), 0) << row.name;
    EXPECT_EQ(client->Document().Bytes(), "ok") << row.name;
    EXPECT_EQ(client->Sock().Socket(), kInvalidSocket) << row.name;
  }
}

TEST(HttpExchange, AbortWhileTheTrailerArrivesFailsTheExchange) {
  // The trailer comes a byte at a time; the abort is made once the server
  // has begun sending it, so it strikes while the trailer is being read.
  std::atomic<bool> trailerStarted{false};
  TFixtureServer server([&trailerStarted](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n");
    trailerStarted.store(true);
    conn.Trickle("X-Slow: " + std::string(100, 'a') + "\r\n\r\n", 50);
  });
  auto client = MakeClient(4000);
  std::thread aborter([&client, &trailerStarted] {
    for (int i = 0; i < 500 && !trailerStarted.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client->Abort();
  });
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  aborter.join();
  EXPECT_EQ(client->Sock().LastError(), WSAECONNABORTED);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
}

TEST(HttpExchange, FailedExchangeLeavesNoConnectionForTheNext) {
  // The first reply comes after the client has given up on it. Had the
  // connection been kept, the second request would read that late reply
  // as its own answer.
  TFixtureServer server([](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    if (conn.Index() == 0) {
      conn.Idle(600);
      conn.Send(Reply(200, "OK", "late"));
      if (!conn.ReadHead(1000).empty()) conn.Send(Reply(200, "OK", "stale"));
      return;
    }
    conn.Send(Reply(200, "OK", "fresh"));
    conn.WaitClientClose(1000);
  });
  auto client = MakeClient(200);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/1")));
  EXPECT_EQ(client->ResultCode(), 0);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  client->Headers().clear();
  client->Document().Clear();
  client->SetTimeout(3000);
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  EXPECT_EQ(client->Document().Bytes(), "fresh");
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpExchange, ServerClosedIdleConnectionOpensANewOne) {
  TFixtureServer server([](TFixtureConnection& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(Reply(200, "OK", std::to_string(conn.Index())));
    conn.Close();
  });
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "0");
  ASSERT_TRUE(WaitForPeerClose(*client));
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "1");
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpExchange, CloseRulesInAndOutsideProxyMode) {
  struct Row {
    const char* name;
    bool proxyMode;
    const char* protocol;
    const char* header;
    bool closed;
  };
  const Row rows[] = {
      {"direct, Connection: close", false, "1.1", "Connection: close\r\n", true},
      {"direct, Proxy-Connection: close", false, "1.1", "Proxy-Connection: close\r\n", false},
      {"proxy, Connection: close", true, "1.1", "Connection: close\r\n", false},
      {"proxy, Proxy-Connection: close", true, "1.1", "Proxy-Connection: close\r\n", true},
      {"1.1 without header", false, "1.1", "", false},
      {"1.0 closes although keep-alive was asked", false, "1.0", "", true},
  };
  for (const Row& row : rows) {
    TFixtureServer server(Serve({Reply(200, "OK", "b", row.header)}));
    auto client = MakeClient();
    client->SetProtocol(row.protocol);
    std::string url = server.Url("/");
    if (row.proxyMode) {
      client->SetProxyHost("127.0.0.1");
      client->SetProxyPort(server.PortText());
      url = "http://origin.invalid/";
    }
    ASSERT_TRUE(client->HTTPMethod("GET", url)) << row.name;
    EXPECT_EQ(client->Sock().Socket() == kInvalidSocket, row.closed) << row.name;
  }
}

TEST(HttpExchange, CookiesSetReplacedAndRemoved) {
  TFixtureServer server(Serve({Reply(200, "OK", "", "Set-Cookie: a=1; Path=/\r\nSet-Cookie: flag\r\n"),
                               Reply(200, "OK", "", "Set-Cookie: A=\r\n"),
                               Reply(200, "OK", "")}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/1")));
  EXPECT_EQ(client->Cookies(), (std::vector<std::string>{"a=1", "flag=flag"}));
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  EXPECT_EQ(client->Cookies(), (std::vector<std::string>{"flag=flag"}));
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/3")));

  const std::string received = server.Received().at(0);
  const auto second = received.find("GET /2 ");
  const auto third = received.find("GET /3 ");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_EQ(received.substr(0, second).find("Cookie:"), std::string::npos);
  EXPECT_NE(received.substr(second, third - second).find("\r\nCookie: a=1; flag=flag\r\n"),
            std::string::npos);
  EXPECT_NE(received.substr(third).find("\r\nCookie: flag=flag\r\n"), std::string::npos);
}

TEST(HttpExchange, HeadersLeftFromLastReplyAreSentAgain) {
  // A caller that does not empty Headers sends the last reply's lines.
  TFixtureServer server(Serve({Reply(200, "OK", "", "X-From-Server: 1\r\n"), Reply(200, "OK", "")}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/1")));
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  const std::string received = server.Received().at(0);
  const auto second = received.find("GET /2 ");
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(received.find("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-From-Server: 1\r\n\r\n", second),
            std::string::npos);
}

TEST(HttpExchange, ServerThatNeverAnswersTimesOut) {
  TFixtureServer server([](TFixtureConnection& conn) {
    conn.ReadHead();
    conn.Idle(3000);
  });
  auto client = MakeClient(300);
  const auto start = Clock::now();
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(client->ResultCode(), 0);
  EXPECT_EQ(client->Document().Bytes(), "\r\n");
  EXPECT_EQ(client->Sock().LastError(), WSAETIMEDOUT);
  EXPECT_TRUE(client->Headers().empty());
}

TEST(HttpExchange, RefusedConnectionGives500AndKeepsTheHead) {
  std::string port;
  {
    TFixtureServer closed([](TFixtureConnection&) {}, 0);
    port = closed.PortText();
  }
  auto client = MakeClient();
  client->Document().Bytes() = "body";
  EXPECT_FALSE(client->HTTPMethod("POST", "http://127.0.0.1:" + port + "/"));
  EXPECT_EQ(client->ResultCode(), 500);
  EXPECT_EQ(client->Sock().LastError(), WSAECONNREFUSED);
  ASSERT_FALSE(client->Headers().empty());
  EXPECT_EQ(client->Headers().front(), "POST / HTTP/1.1");
  EXPECT_EQ(client->Headers().back(), "");
  EXPECT_EQ(client->Document().Bytes(), "body");
}

TEST(HttpExchange, AbortEndsTheExchangeAtItsNextSocketStep) {
  // The stop request is seen by the next receive, so the server keeps a
  // slow body coming; without the abort it would take 5 s.
  TFixtureServer server([](TFixtureConnection& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    conn.Trickle(std::string(100, 'a'), 50);
  });
  auto client = MakeClient(4000);
  std::thread aborter([&client] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client->Abort();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  aborter.join();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(client->Sock().LastError(), WSAECONNABORTED);
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_FALSE(client->Sock().StopFlag());  // consumed by the failing step
}

TEST(HttpExchange, ExceptionLeavesTheSocketAsTheCallerSetItAndClosed) {
  // With RaiseExcept the socket's timeout leaves the exchange as an
  // exception: the limits it set for itself must not stay behind, and the
  // half-read connection must not be kept for the next exchange.
  TFixtureServer server([](TFixtureConnection& conn) {
    conn.ReadHead();
    conn.Idle(3000);
  });
  auto client = MakeClient(200);
  client->SetMaxHeaderLineLength(4096);
  client->SetExchangeDeadline(2500);
  TTCPBlockSocket& sock = client->Sock();
  sock.SetRaiseExcept(true);
  sock.SetMaxLineLength(77);
  sock.SetConnectionTimeout(4321);
  sock.SetSocksTimeout(5432);
  sock.SetHTTPTunnelTimeout(6543);

  EXPECT_THROW(client->HTTPMethod("GET", server.Url("/")), ESocketError);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_EQ(sock.MaxLineLength(), 77);
  EXPECT_TRUE(sock.InterPacketTimeout());
  EXPECT_EQ(sock.ConnectionTimeout(), 4321);
  EXPECT_EQ(sock.SocksTimeout(), 5432);
  EXPECT_EQ(sock.HTTPTunnelTimeout(), 6543);
  EXPECT_EQ(sock.Socket(), kInvalidSocket);
}

TEST(HttpExchange, SmallBodyTravelsWithTheHead) {
  const std::string body(65535, 'b');
  TFixtureServer server([&body](TFixtureConnection& conn) {
    conn.ReadHead();
    const std::string got = conn.ReadBytes(body.size());
    conn.Send(Reply(got == body ? 200 : 400, "Checked", ""));
    conn.WaitClientClose(1000);
  });
  auto client = MakeClient();
  client->Document().Bytes() = body;
  ASSERT_TRUE(client->HTTPMethod("POST", server.Url("/up")));
  EXPECT_EQ(client->ResultCode(), 200);
  const std::string received = server.Received().at(0);
  const auto headEnd = received.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(client->UploadSize(), static_cast<std::int32_t>(headEnd + 4 + body.size()));
  EXPECT_NE(received.find("\r\nContent-Type: text/html\r\nContent-Length: 65535\r\n"),
            std::string::npos);
}

TEST(HttpExchange, LargeBodyCountsOnlyTheBody) {
  const std::string body(65536, 'L');
  TFixtureServer server([&body](TFixtureConnection& conn) {
    conn.ReadHead();
    const std::string got = conn.ReadBytes(body.size());
    conn.Send(Reply(got == body ? 200 : 400, "Checked", ""));
    conn.WaitClientClose(1000);
  });
  auto client = MakeClient();
  client->Document().Bytes() = body;
  ASSERT_TRUE(client->HTTPMethod("PUT", server.Url("/up")));
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_EQ(client->UploadSize(), 65536);
}

TEST(HttpExchange, InterimWaitSendsBodyAfterContinue) {
  TFixtureServer server([](TFixtureConnection& conn) {
    const std::string head = conn.ReadHead();
    if (head.find("\r\nExpect: 100-continue\r\n") == std::string::npos) return;
    conn.Send("HTTP/1.1 100 Continue\r\n\r\n");
    const std::string body = conn.ReadBytes(4);
    conn.Send(Reply(200, "OK", "got " + body));
    conn.WaitClientClose(1000);
  });
  auto client = MakeClient();
  client->SetStatus100(true);
  client->Document().Bytes() = "data";
  ASSERT_TRUE(client->HTTPMethod("POST", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "got data");
  EXPECT_EQ(client->UploadSize(), 4);
}

TEST(HttpExchange, InterimWaitWithFinalAnswerKeepsItsHeadersAndSendsNoBody) {
  TFixtureServer server([](TFixtureConnection& conn) {
    conn.ReadHead();
    conn.Send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\nX-Why: no\r\n\r\nnope");
    conn.WaitClientClose(2000);
  });
  auto client = MakeClient();
  client->SetStatus100(true);
  client->Document().Bytes() = "data";
  ASSERT_TRUE(client->HTTPMethod("POST", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), 417);
  EXPECT_EQ(client->Headers(),
            (std::vector<std::string>{"HTTP/1.1 417 Expectation Failed", "Content-Length: 4",
                                      "X-Why: no", ""}));
  EXPECT_EQ(client->Document().Bytes(), "nope");
  EXPECT_EQ(client->UploadSize(), 0);
  // The server was promised a body it never got: the connection is dropped.
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  const std::string received = server.Received().at(0);
  EXPECT_EQ(received.find("data"), std::string::npos);
}

}  // namespace
