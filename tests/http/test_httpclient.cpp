/*
 * Drives THTTPClient against scripted servers on the loopback and checks both directions: the
 * bytes the client sent, through the server's Received, and what it made of the answer, through
 * its result code, Headers, Document and socket. Scripts run alongside the blocking HTTPMethod
 * call, so values a script writes are read by the test only after Finish. One client may run
 * several exchanges, and its Headers and Document are input to a request as well as output of an
 * answer, so tests clear what must not go out again. Whether a connection was kept or dropped
 * shows in the client's socket handle and in the server's Accepted count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/replies.h"
#include "net/http/httpclient.h"
#include "net/socket/tcpblocksocket.h"
#include "support/blocksocket_reads.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/scriptserver.h"
#include "support/wait.h"

namespace {

using httptest::Reply;
using zentrelix::test::ClosedPort;
using zentrelix::test::kPeerWaitMs;
using zentrelix::test::PrintTo;
using zentrelix::test::ReadCounter;
using zentrelix::test::RowName;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;
using zentrelix::test::WaitUntil;

// The line the client sends when a test sets no agent of its own. The exact-head comparisons
// append it last, so it also fixes the place of this line behind the connection lines.
constexpr const char* kAgentLine = "User-Agent: Mozilla/4.0 (compatible; Zentrelix)\r\n";

std::unique_ptr<THTTPClient> MakeClient(int timeoutMs = 3000) {
  auto client = std::make_unique<THTTPClient>();
  client->SetProtocol("1.1");
  client->SetTimeout(timeoutMs);
  return client;
}

// Serves `replies` in turn on one connection, one per request head.
ScriptServer::Script Serve(std::vector<std::string> replies) {
  // The list is captured by value because the script runs after Serve has returned and its
  // parameter is gone.
  return [replies](ScriptPeer& conn) {
    for (const std::string& reply : replies) {
      // An empty head means no further request came, so the script ends instead of sending an
      // answer nobody asked for.
      if (conn.ReadHead().empty()) return;
      conn.Send(reply);
    }
    // Holds the connection open after the last reply. Tests that look at the client's socket can
    // then tell that a closed one was closed by the client's own decision, not in response to the
    // server.
    conn.WaitClosed(1000);
  };
}

// Waits (bounded) until the client's socket sees the server's close.
bool WaitForPeerClose(THTTPClient& client) { return client.Sock().CanRead(kPeerWaitMs); }

// Pins the whole plain exchange. The method is given in lower case and must go out as GET, and the
// document must be rewound to position 0 so that the caller can read it from the start.
TEST(HttpExchange, DirectRequestHeadAndReply) {
  ScriptServer server(Serve({Reply(200, "OK", "hello", "Content-Type: text/plain\r\n")}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("get", server.Url("/p?q=1")));

  // Compared as a whole, not searched, so an added, missing or reordered header line fails here.
  EXPECT_EQ(server.Received(0), "GET /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + server.PortText() +
                                    "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n" +
                                    kAgentLine + "\r\n");
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_EQ(client->ResultString(), "OK");
  EXPECT_EQ(client->Document().Bytes(), "hello");
  EXPECT_EQ(client->Document().Position(), 0u);
  EXPECT_EQ(client->MimeType(), "text/plain");
  EXPECT_EQ(client->DownloadSize(), 5);
  // Headers keeps the status line first and the empty line that ended the block last; other tests
  // count on that layout too.
  EXPECT_EQ(client->Headers(), (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 5",
                                                         "Content-Type: text/plain", ""}));
}

// In proxy mode the request line carries the full address with the port written out, so a missing
// port becomes :80, while the Host line leaves the default port off. TargetHost and TargetPort
// name the proxy, the peer really connected to.
TEST(HttpExchange, ProxyRequestUsesAbsoluteTarget) {
  // The fixture plays the proxy: the host in the address is never resolved.
  ScriptServer proxy(Serve({Reply(200, "OK", "via proxy")}));
  auto client = MakeClient();
  client->SetProxyHost("127.0.0.1");
  client->SetProxyPort(proxy.PortText());
  ASSERT_TRUE(client->HTTPMethod("GET", "HTTP://origin.invalid/p"));

  EXPECT_EQ(proxy.Received(0),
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
    // Rows differ in where the "::" stands and in the port. Port 80 is added to the request line
    // but not to the Host line, whereas 8080 and 81 appear in both.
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
    // A fresh server and client for each row, so Received(0) holds this row's request alone and no
    // kept connection carries over.
    ScriptServer proxy(Serve({Reply(200, "OK", "")}));
    auto client = MakeClient();
    client->SetProxyHost("127.0.0.1");
    client->SetProxyPort(proxy.PortText());
    ASSERT_TRUE(client->HTTPMethod("GET", row.url)) << row.url;
    const std::string received = proxy.Received(0);
    // Searching backwards from position 0 can match only at position 0, so this is a test for a
    // prefix: the request line must open the request.
    EXPECT_EQ(received.rfind(std::string(row.requestLine) + "\r\n", 0), 0u) << received;
    // The line breaks on both sides make this a match of a whole line. A Host line with a port too
    // many or too few does not pass as a partial match.
    EXPECT_NE(received.find(std::string("\r\n") + row.hostLine + "\r\n"), std::string::npos)
        << received;
  }
}

// The credentials hold a second colon: dTpwOnE= is the Base64 form of u:p:q, so nothing after that
// colon may be lost. An empty agent removes the User-Agent line, and with keep-alive off the
// Keep-Alive line goes as well. A range with a start and no end is written open, as bytes=100-,
// and the caller's own lines come last.
TEST(HttpExchange, CredentialsRangeAndCallerLines) {
  ScriptServer server(Serve({Reply(206, "Partial", "x")}));
  auto client = MakeClient();
  client->SetUserAgent("");
  client->SetKeepAlive(false);
  client->SetRangeStart(100);
  client->Headers() = {"X-Extra: 1"};
  ASSERT_TRUE(client->HTTPMethod("GET", "http://u:p:q@127.0.0.1:" + server.PortText() + "/"));
  EXPECT_EQ(server.Received(0), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + server.PortText() +
                                    "\r\nAuthorization: Basic dTpwOnE=\r\n"
                                    "Connection: close\r\nRange: bytes=100-\r\n"
                                    "X-Extra: 1\r\n\r\n");
  // The range holds for one exchange only. Were it left set, the next request on this client would
  // ask for a part of its document without the caller wanting it.
  EXPECT_EQ(client->RangeStart(), 0);
  EXPECT_EQ(client->RangeEnd(), 0);
  EXPECT_EQ(client->ResultCode(), 206);
}

// Answers sent at once after the request head, the server closing right
// behind them: whatever their framing, the client must read them the same.
struct AnswerRow {
  const char* name;
  const char* method;
  std::string reply;
  // What HTTPMethod returns. It is separate from the code: an answer cut short has false here and
  // still 200 below, since its status line had been read.
  bool result;
  int code;
  // Empty for the rows that fail in the body: bytes that arrived before the cut, such as the ab of
  // ChunkedCutShort, are not handed out.
  std::string document;
  // Checked when not empty: interim answers leave their status lines here,
  // their header lines are dropped.
  std::vector<std::string> headers;
};

// Leaves headers empty, which turns off the header check for the row.
AnswerRow Framed(const char* name, const char* method, std::string reply, bool result, int code,
                 std::string document) {
  return {name, method, std::move(reply), result, code, std::move(document), {}};
}

// Interim answers before the final one: a GET that succeeds.
AnswerRow Interim(const char* name, std::string reply, int code, std::string document,
                  std::vector<std::string> headers) {
  return {name, "GET", std::move(reply), true, code, std::move(document), std::move(headers)};
}

class Answers : public testing::TestWithParam<AnswerRow> {};

TEST_P(Answers, ReadAsFramedWhenTheCloseFollowsAtOnce) {
  const AnswerRow& row = GetParam();
  // The script returns right after sending, with no wait for the client, which is what puts the
  // close directly behind the answer.
  ScriptServer server([&row](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(row.reply);
  });
  auto client = MakeClient();
  // Expectations rather than assertions, because rows with a false result still have their code
  // and document to check.
  EXPECT_EQ(client->HTTPMethod(row.method, server.Url("/")), row.result);
  EXPECT_EQ(client->ResultCode(), row.code);
  EXPECT_EQ(client->Document().Bytes(), row.document);
  if (!row.headers.empty()) {
    EXPECT_EQ(client->Headers(), row.headers);
  }
}

// Chunk sizes are hexadecimal: in ChunkedWithExtension 3 and 1a give 3 + 26 = 29 bytes, and the
// extension after the semicolon is ignored. ContentLength sends six bytes and keeps three. The
// length 5000000000 lies above 4294967296, so a 32-bit reading would wrap to 705032704; the row
// demands failure because the close comes after six bytes. An answer without a status line has
// code 0 and is body from its first byte, with the bare LF coming out as CR LF. Statuses 204 and
// 304 and the HEAD method have no body whatever length they state.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    testing::Values(
        Framed("ContentLength", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", true,
               200, "abc"),
        Framed("ContentLengthZero", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true,
               200, ""),
        Framed("LengthWithoutBlank", "GET", "HTTP/1.1 200 OK\r\nContent-Length:3\r\n\r\nabcdef",
               true, 200, "abc"),
        // Sized past 32 bits: the server's close comes long before the end.
        Framed("LengthBeyond32BitsCutShort", "GET",
               "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nabcdef", false, 200, ""),
        Framed("UntilClose", "GET", "HTTP/1.0 200 OK\r\n\r\nall\r\nof it", true, 200,
               "all\r\nof it"),
        Framed("ChunkedWithExtension", "GET",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3;name=value\r\nabc\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: t\r\n\r\n",
               true, 200, "abcabcdefghijklmnopqrstuvwxyz"),
        Framed("ChunkedWinsOverLength", "GET",
               "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
               "2\r\nxy\r\n0\r\n\r\n",
               true, 200, "xy"),
        // No size before the blank: no size at all, not the end of the body.
        Framed("ChunkSizeLineStartingWithBlankFails", "GET",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 1a\r\nabc", false, 200, ""),
        Framed("ChunkSizeBeyondRangeFails", "GET",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffff\r\nabc", false, 200,
               ""),
        Framed("ChunkedCutShort", "GET",
               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false, 200, ""),
        Framed("LengthCutShort", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", false,
               200, ""),
        Framed("NoContentIgnoresLength", "GET",
               "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true, 204, ""),
        Framed("NotModifiedIgnoresLength", "GET",
               "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", true, 304, ""),
        Framed("HeadIgnoresLength", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true,
               200, ""),
        Framed("LowerCaseHeadIgnoresLength", "head", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
               true, 200, ""),
        Framed("NoStatusLineIsBody", "GET", "<html>hello\nworld", true, 0, "<html>hello\r\nworld"),
        Framed("RedirectReturnedAsIs", "GET",
               "HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/\r\nContent-Length: "
               "0\r\n\r\n",
               true, 302, ""),
        Framed("LeadingEmptyLinesSkipped", "GET",
               "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz", true, 200, "z"),
        Interim("EarlyHints",
                "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                200, "ok",
                {"HTTP/1.1 103 Early Hints", "HTTP/1.1 200 OK", "Content-Length: 2", ""}),
        Interim("ContinueWithHeaderLines",
                "HTTP/1.1 100 Continue\r\nX-Note: a\r\nContent-Length: 99\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                200, "ok", {"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK", "Content-Length: 2", ""}),
        Interim("SeveralInterimAnswers",
                "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\n"
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
                404, "x",
                {"HTTP/1.1 102 Processing", "HTTP/1.1 103 Early Hints", "HTTP/1.1 100 Continue",
                 "HTTP/1.1 404 Not Found", "Content-Length: 1", ""}),
        // 101 is the final answer of its exchange: what follows is its data.
        Interim("SwitchingProtocolsIsFinal",
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw", 101, "raw",
                {"HTTP/1.1 101 Switching Protocols", "Upgrade: x", ""})),
    RowName<AnswerRow>);

TEST(HttpExchange, BodyStartingWithCrLfAfterALfOnlyHeader) {
  // The header block ends with LF LF at the end of one packet and the body
  // begins with CR LF in the next: both bytes are the body's. The second
  // packet goes once the client has read the first.
  const std::string head = "HTTP/1.1 200 OK\nContent-Length: 6\n\n";
  ReadCounter reader;
  ScriptServer server([&](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(head);
    // Without this wait both sends could arrive as one packet, and the boundary the test is about
    // would not exist.
    conn.WaitUntil([&] { return reader.Read() >= head.size(); });
    conn.Send("\r\nbody");
    conn.WaitClosed(2000);
  });
  auto client = MakeClient(2000);
  // Attached before the request, so the count starts with the first byte of the answer and can be
  // compared with head.size().
  reader.Attach(client->Sock());
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/"))) << client->Sock().LastErrorDesc();
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_EQ(client->Document().Bytes(), "\r\nbody");
}

TEST(HttpExchange, HeaderValuesWithoutBlankFrameAKeptAliveBody) {
  // The server keeps the connection: only the length ends the body.
  ScriptServer server([](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length:5\r\nContent-Type:text/plain\r\n\r\nhello");
    // Longer than the client's two seconds. If the length were missed for want of a blank after
    // the colon, the client would wait for a close that comes too late and time out, instead of
    // passing by luck.
    conn.WaitClosed(3000);
  });
  auto client = MakeClient(2000);
  EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/"))) << client->Sock().LastErrorDesc();
  EXPECT_EQ(client->Document().Bytes(), "hello");
  EXPECT_EQ(client->MimeType(), "text/plain");
  EXPECT_EQ(client->DownloadSize(), 5);
  // A body ended by its length leaves the connection usable, so the socket must still be open.
  EXPECT_NE(client->Sock().Socket(), kInvalidSocket);
}

TEST(HttpExchange, InterimAnswerStaysInHeaders) {
  // Both answers are one reply of the script, because the client sends only one request head and
  // Serve waits for a head before each reply.
  ScriptServer server(
      Serve({"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), 200);
  ASSERT_GE(client->Headers().size(), 2u);
  EXPECT_EQ(client->Headers()[0], "HTTP/1.1 100 Continue");
  EXPECT_EQ(client->Headers()[1], "HTTP/1.1 200 OK");
  EXPECT_EQ(client->Document().Bytes(), "ok");
}

TEST(HttpExchange, KeepAliveReusesOneConnection) {
  ScriptServer server(Serve({Reply(200, "OK", "one"), Reply(200, "OK", "two")}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/1")));
  EXPECT_EQ(client->Document().Bytes(), "one");
  // Headers still holds the first answer's lines, and whatever is in it goes out with the next
  // request.
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  EXPECT_EQ(client->Document().Bytes(), "two");
  EXPECT_EQ(server.Accepted(), 1);
  // Received(0) covers the whole first connection, so finding both request lines in it proves that
  // they shared it.
  const std::string received = server.Received(0);
  EXPECT_NE(received.find("GET /1 "), std::string::npos);
  EXPECT_NE(received.find("GET /2 "), std::string::npos);
}

// The trailer lines and the empty line after them belong to the first answer. Left unread,
// X-Trailer: 1 would be the first thing the second exchange sees, in the place of its status line.
TEST(HttpExchange, TrailerIsReadSoTheKeptConnectionServesTheNextAnswer) {
  ScriptServer server(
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
  ScriptServer server([](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    // Index tells the connections apart: 0 is the first one accepted. Each path answers with its
    // own body, so the document shows which connection served the second request.
    if (conn.Index() == 0) {
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\noneXYZ");
      // Reached only if the client wrongly keeps the connection. It answers all the same, so that
      // such a mistake shows up as a wrong document and not merely as a timeout.
      if (!conn.ReadHead(1000).empty()) conn.Send(Reply(200, "OK", "reused"));
    } else {
      conn.Send(Reply(200, "OK", "fresh"));
    }
    conn.WaitClosed(1000);
  });
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/1")));
  EXPECT_EQ(client->Document().Bytes(), "one");
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_EQ(client->Document().Bytes(), "fresh");
  // Two connections: the client dropped the first by itself, since the server was still holding it
  // open.
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpExchange, TrailerThatNeverEndsKeepsTheAnswerButNotTheConnection) {
  struct Row {
    const char* name;
    // Chooses how the trailer stays unfinished: by a close, or by silence that lasts until the
    // client's timeout.
    bool serverCloses;
  };
  const Row rows[] = {{"server closes after the zero-size chunk", true},
                      {"server goes quiet after the zero-size chunk", false}};
  for (const Row& row : rows) {
    ScriptServer server([&row](ScriptPeer& conn) {
      if (conn.ReadHead().empty()) return;
      // The body is complete with the zero-size chunk, but the empty line that would end the
      // trailer is never sent.
      conn.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n");
      if (row.serverCloses) {
        conn.Close();
      } else {
        conn.WaitClosed(3000);
      }
    });
    // 300 ms, well under the three seconds the quiet server waits, so the client is the one to
    // give up in that row.
    auto client = MakeClient(300);
    EXPECT_TRUE(client->HTTPMethod("GET", server.Url("/"))) << row.name;
    // The answer was whole, so the failure to read the trailer must not be left behind as a socket
    // error for the caller to find.
    EXPECT_EQ(client->Sock().LastError(), 0) << row.name;
    EXPECT_EQ(client->Document().Bytes(), "ok") << row.name;
    // Where the next answer would begin is unknown after an unfinished trailer, so the connection
    // cannot be reused.
    EXPECT_EQ(client->Sock().Socket(), kInvalidSocket) << row.name;
  }
}

TEST(HttpExchange, AbortWhileTheTrailerArrivesFailsTheExchange) {
  // The trailer comes a byte at a time, for five seconds; the abort is made
  // once the client has read the first bytes of it, so it strikes while the
  // trailer is being read.
  const std::string body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  const std::string trailer = "X-Slow: " + std::string(100, 'a') + "\r\n\r\n";
  // Written by the script and read below only after Finish, when the script is done with it.
  std::size_t trickled = 0;
  ScriptServer server([&](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(body);
    trickled = conn.Trickle(trailer, 50);
  });
  auto client = MakeClient(4000);
  ReadCounter reader;
  reader.Attach(client->Sock());
  // HTTPMethod blocks the test's own thread, so the abort has to come from a second one.
  std::thread aborter([&client, &reader, &body] {
    // Everything up to the zero-size chunk plus two bytes: at this point the body is complete and
    // the client is inside the trailer.
    WaitUntil([&] { return reader.Read() >= body.size() + 2; });
    client->Abort();
  });
  // Unlike a trailer that merely never ends, an abort fails the exchange even though the body had
  // arrived in full.
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  aborter.join();
  EXPECT_EQ(client->Sock().LastError(), WSAECONNABORTED);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  server.Finish();
  EXPECT_LT(trickled, trailer.size()) << "the trailer came to its end before the abort";
}

TEST(HttpExchange, FailedExchangeLeavesNoConnectionForTheNext) {
  // The first reply comes only after the client has given up on it (and
  // closed, unless it keeps the connection). Had the connection been kept,
  // the second request would read that late reply as its own answer.
  ScriptServer server([](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    if (conn.Index() == 0) {
      // Waits a second, five times the client's 200 ms. A client that closes on its timeout ends
      // the script here; only one that kept the connection gets the late reply.
      if (conn.WaitClosed(1000)) return;
      conn.Send(Reply(200, "OK", "late"));
      if (!conn.ReadHead(1000).empty()) conn.Send(Reply(200, "OK", "stale"));
      return;
    }
    conn.Send(Reply(200, "OK", "fresh"));
    conn.WaitClosed(1000);
  });
  auto client = MakeClient(200);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/1")));
  EXPECT_EQ(client->ResultCode(), 0);
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  client->Headers().clear();
  // The failed exchange may have left something in Document, and the next request would take it as
  // its body.
  client->Document().Clear();
  // The short timeout was meant for the first request only; the second must succeed even on a slow
  // machine.
  client->SetTimeout(3000);
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  EXPECT_EQ(client->Document().Bytes(), "fresh");
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpExchange, ServerClosedIdleConnectionOpensANewOne) {
  ScriptServer server([](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    // The body is the number of the connection, so 0 and then 1 show that the second request went
    // over a new one.
    conn.Send(Reply(200, "OK", std::to_string(conn.Index())));
    conn.Close();
  });
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "0");
  // The close needs a moment to arrive. Without this wait the second request could be sent before
  // the client's side knows of it, and the test would depend on timing.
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
    ScriptServer server(Serve({Reply(200, "OK", "b", row.header)}));
    auto client = MakeClient();
    client->SetProtocol(row.protocol);
    std::string url = server.Url("/");
    if (row.proxyMode) {
      // The script server plays the proxy here, so the address below is only written into the
      // request.
      client->SetProxyHost("127.0.0.1");
      client->SetProxyPort(server.PortText());
      url = "http://origin.invalid/";
    }
    ASSERT_TRUE(client->HTTPMethod("GET", url)) << row.name;
    // The server still holds the connection at this point, so a closed socket is the client's own
    // doing.
    EXPECT_EQ(client->Sock().Socket() == kInvalidSocket, row.closed) << row.name;
  }
}

// A cookie without a value is stored under its name twice, flag as flag=flag, and attributes such
// as Path are not kept. The second answer's A= removes a=1: names match without regard to case,
// and an empty value deletes.
TEST(HttpExchange, CookiesSetReplacedAndRemoved) {
  ScriptServer server(
      Serve({Reply(200, "OK", "", "Set-Cookie: a=1; Path=/\r\nSet-Cookie: flag\r\n"),
             Reply(200, "OK", "", "Set-Cookie: A=\r\n"), Reply(200, "OK", "")}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/1")));
  EXPECT_EQ(client->Cookies(), (std::vector<std::string>{"a=1", "flag=flag"}));
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  EXPECT_EQ(client->Cookies(), (std::vector<std::string>{"flag=flag"}));
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/3")));

  const std::string received = server.Received(0);
  // The three requests share one connection, so their heads lie one behind the other in the
  // received text. The two positions cut it into parts, and each Cookie check looks at one request
  // alone.
  const auto second = received.find("GET /2 ");
  const auto third = received.find("GET /3 ");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  // The first request goes out before any cookie has been set.
  EXPECT_EQ(received.substr(0, second).find("Cookie:"), std::string::npos);
  EXPECT_NE(received.substr(second, third - second).find("\r\nCookie: a=1; flag=flag\r\n"),
            std::string::npos);
  EXPECT_NE(received.substr(third).find("\r\nCookie: flag=flag\r\n"), std::string::npos);
}

TEST(HttpExchange, HeadersLeftFromLastReplyAreSentAgain) {
  // A caller that does not empty Headers sends the last reply's lines.
  ScriptServer server(Serve({Reply(200, "OK", "", "X-From-Server: 1\r\n"), Reply(200, "OK", "")}));
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/1")));
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/2")));
  const std::string received = server.Received(0);
  const auto second = received.find("GET /2 ");
  ASSERT_NE(second, std::string::npos);
  // The search starts at the second request. Its head carries the old status line and header lines
  // unchanged, followed by a single empty line.
  EXPECT_NE(
      received.find("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-From-Server: 1\r\n\r\n", second),
      std::string::npos);
}

TEST(HttpExchange, ServerThatNeverAnswersTimesOut) {
  // The server waits for the client to give up and close; had the client
  // waited longer, the server's own close would have ended the exchange.
  bool clientGaveUp = false;
  ScriptServer server([&clientGaveUp](ScriptPeer& conn) {
    conn.ReadHead();
    clientGaveUp = conn.WaitClosed(kPeerWaitMs);
  });
  auto client = MakeClient(300);
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  // Lets the script end before its flag is read; otherwise the test could look before WaitClosed
  // has returned.
  server.Finish();
  EXPECT_TRUE(clientGaveUp);
  EXPECT_EQ(client->ResultCode(), 0);
  // No byte came from the server, yet Document holds a lone line break. A caller has to go by the
  // return value and the socket error, not by whether the document is empty.
  EXPECT_EQ(client->Document().Bytes(), "\r\n");
  EXPECT_EQ(client->Sock().LastError(), WSAETIMEDOUT);
  EXPECT_TRUE(client->Headers().empty());
}

// The 500 comes from the client itself, as no server was reached. Headers then holds the request
// head that was built, from the request line to the closing empty line, and the body is still in
// Document.
TEST(HttpExchange, RefusedConnectionGives500AndKeepsTheHead) {
  const ClosedPort closed;
  auto client = MakeClient();
  client->Document().Bytes() = "body";
  EXPECT_FALSE(client->HTTPMethod("POST", "http://" + closed.HostPort() + "/"));
  EXPECT_EQ(client->ResultCode(), 500);
  EXPECT_EQ(client->Sock().LastError(), WSAECONNREFUSED);
  ASSERT_FALSE(client->Headers().empty());
  EXPECT_EQ(client->Headers().front(), "POST / HTTP/1.1");
  EXPECT_EQ(client->Headers().back(), "");
  EXPECT_EQ(client->Document().Bytes(), "body");
}

TEST(HttpExchange, AbortEndsTheExchangeAtItsNextSocketStep) {
  // The stop request is seen by the next receive, so the server keeps a
  // slow body coming (five seconds of it); the abort is made once the
  // client has read its first bytes.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  std::size_t trickled = 0;
  ScriptServer server([&](ScriptPeer& conn) {
    conn.ReadHead();
    conn.Send(head);
    trickled = conn.Trickle(std::string(100, 'a'), 50);
  });
  auto client = MakeClient(4000);
  ReadCounter reader;
  reader.Attach(client->Sock());
  std::thread aborter([&client, &reader, &head] {
    // More than the head means that at least one body byte was read, so the status line has been
    // taken in and the code below is certain to be 200.
    WaitUntil([&] { return reader.Read() > head.size(); });
    client->Abort();
  });
  EXPECT_FALSE(client->HTTPMethod("GET", server.Url("/")));
  // Joined before the checks, so that the other thread no longer touches the client while they
  // read it.
  aborter.join();
  EXPECT_EQ(client->Sock().LastError(), WSAECONNABORTED);
  EXPECT_EQ(client->ResultCode(), 200);
  EXPECT_FALSE(client->Sock().StopFlag());  // consumed by the failing step
  server.Finish();
  // Fewer than all 100 bytes sent shows that the abort cut the body short and did not merely
  // follow its end.
  EXPECT_LT(trickled, 100u) << "the body came to its end before the abort";
}

TEST(HttpExchange, ExceptionLeavesTheSocketAsTheCallerSetItAndClosed) {
  // With RaiseExcept the socket's timeout leaves the exchange as an
  // exception: the limits it set for itself must not stay behind, and the
  // half-read connection must not be kept for the next exchange.
  ScriptServer server([](ScriptPeer& conn) {
    conn.ReadHead();
    conn.WaitClosed();
  });
  auto client = MakeClient(200);
  // These two are limits of the client for one exchange. The deadline lies far beyond the 200 ms
  // timeout, so it is the timeout that ends this exchange.
  client->SetMaxHeaderLineLength(4096);
  client->SetExchangeDeadline(2500);
  TTCPBlockSocket& sock = client->Sock();
  sock.SetRaiseExcept(true);
  // Odd values, each different from the others, so that a limit left behind by the exchange or
  // restored into the wrong setting is noticed.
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
  // The exception must not skip the close: an answer arriving later would be read by the next
  // exchange as its own.
  EXPECT_EQ(sock.Socket(), kInvalidSocket);
}

TEST(HttpExchange, SmallBodyTravelsWithTheHeadALargeOneCountsAlone) {
  // Below 64 KiB the body goes out with the head and the upload counts
  // both; from 64 KiB on it follows the head and counts alone.
  struct Row {
    const char* name;
    const char* method;
    std::size_t size;
    // Whether UploadSize takes in the request head as well as the body.
    bool countsTheHead;
  };
  // The two sizes sit on either side of the limit: 65535 is the last that travels with the head,
  // 65536 the first that follows it.
  const Row rows[] = {{"Small", "POST", 65535, true}, {"Large", "PUT", 65536, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body(row.size, 'b');
    ScriptServer server([&body](ScriptPeer& conn) {
      conn.ReadHead();
      const std::string got = conn.Read(body.size());
      // The script compares the body byte for byte and reports through the status, so the 200
      // checked below also proves that the upload arrived whole.
      conn.Send(Reply(got == body ? 200 : 400, "Checked", ""));
      conn.WaitClosed(1000);
    });
    auto client = MakeClient();
    client->Document().Bytes() = body;
    ASSERT_TRUE(client->HTTPMethod(row.method, server.Url("/up")));
    EXPECT_EQ(client->ResultCode(), 200);
    const std::string received = server.Received(0);
    const auto headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // headEnd is where the empty line's CR LF CR LF begins, so the 4 adds those bytes to the head.
    // For the small row the sum is the head's full length plus 65535.
    const std::size_t counted = (row.countsTheHead ? headEnd + 4 : 0) + body.size();
    EXPECT_EQ(client->UploadSize(), static_cast<std::int32_t>(counted));
    // No content type was set, so the client supplies text/html, and it works out the length from
    // the document.
    EXPECT_NE(received.find("\r\nContent-Type: text/html\r\nContent-Length: " +
                            std::to_string(row.size) + "\r\n"),
              std::string::npos);
  }
}

TEST(HttpExchange, InterimWaitSendsBodyAfterContinue) {
  ScriptServer server([](ScriptPeer& conn) {
    const std::string head = conn.ReadHead();
    // If the request does not announce the wait, the script leaves without an answer and the
    // exchange fails, so success below implies that the Expect line was sent.
    if (head.find("\r\nExpect: 100-continue\r\n") == std::string::npos) return;
    conn.Send("HTTP/1.1 100 Continue\r\n\r\n");
    // The body is read only after the interim answer has gone out, and it is echoed in the final
    // reply to prove that it arrived.
    const std::string body = conn.Read(4);
    conn.Send(Reply(200, "OK", "got " + body));
    conn.WaitClosed(1000);
  });
  auto client = MakeClient();
  client->SetStatus100(true);
  client->Document().Bytes() = "data";
  ASSERT_TRUE(client->HTTPMethod("POST", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "got data");
  // Four bytes, the body alone: after the wait it is sent apart from the head, so the head is not
  // counted although the body is small.
  EXPECT_EQ(client->UploadSize(), 4);
}

TEST(HttpExchange, InterimWaitWithFinalAnswerKeepsItsHeadersAndSendsNoBody) {
  ScriptServer server([](ScriptPeer& conn) {
    conn.ReadHead();
    // A final status in place of 100 settles the exchange. Its header lines were read during the
    // wait for the interim answer and must still serve to frame the body.
    conn.Send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\nX-Why: no\r\n\r\nnope");
    conn.WaitClosed(2000);
  });
  auto client = MakeClient();
  client->SetStatus100(true);
  client->Document().Bytes() = "data";
  ASSERT_TRUE(client->HTTPMethod("POST", server.Url("/")));
  EXPECT_EQ(client->ResultCode(), 417);
  EXPECT_EQ(client->Headers(), (std::vector<std::string>{"HTTP/1.1 417 Expectation Failed",
                                                         "Content-Length: 4", "X-Why: no", ""}));
  // Document held the unsent request body; the answer's body has replaced it, not been added to
  // it.
  EXPECT_EQ(client->Document().Bytes(), "nope");
  EXPECT_EQ(client->UploadSize(), 0);
  // The server was promised a body it never got: the connection is dropped.
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  const std::string received = server.Received(0);
  // UploadSize is only the client's own count; this checks on the server's side that the body was
  // never sent.
  EXPECT_EQ(received.find("data"), std::string::npos);
}

}  // namespace
