// The judge server: its request reader on its own, then the server on the
// loopback address, fetched by the project's own client and by plain
// sockets that behave as hostile clients do.
#include "judge/judgeserver.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "judge/judgerequest.h"
#include "net/http/httpclient.h"
#include "net/http/judgecheck.h"
#include "net/netlimits.h"
#include "net/socket/sockapi.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/wait.h"

namespace {

using zentrelix::test::ConnectResult;
using zentrelix::test::ConnectTcp;
using zentrelix::test::Fd;
using zentrelix::test::PrintTo;
using zentrelix::test::RecvToClose;
using zentrelix::test::RecvUntil;
using zentrelix::test::SendAll;
using zentrelix::test::StaysSilent;
using zentrelix::test::WaitUntil;

constexpr int kWaitMs = 30'000;

// ---- the request reader ------------------------------------------------------

struct ReadRow {
  const char* name;
  std::string bytes;
  JudgeReadState state;
  int status;  // of a refusal
};

std::string Head(const std::string& requestLine, const std::string& headers = "Host: j\r\n") {
  return requestLine + "\r\n" + headers + "\r\n";
}

std::string ManyHeaders(std::size_t count, std::size_t valueLength = 1) {
  std::string lines = "Host: j\r\n";
  for (std::size_t i = 1; i < count; ++i)
    lines += "X-" + std::to_string(i) + ": " + std::string(valueLength, 'v') + "\r\n";
  return lines;
}

const std::vector<ReadRow> kReadRows = {
    {"TextPage", Head("GET / HTTP/1.1"), JudgeReadState::Complete, 0},
    {"JsonPage", Head("GET /json HTTP/1.1"), JudgeReadState::Complete, 0},
    {"HeadMethod", Head("HEAD /json HTTP/1.1"), JudgeReadState::Complete, 0},
    {"AbsoluteForm", Head("GET http://j:8080/json?a=1 HTTP/1.1"), JudgeReadState::Complete, 0},
    {"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", JudgeReadState::Complete, 0},
    {"LoneLineFeeds", "GET / HTTP/1.1\nHost: j\n\n", JudgeReadState::Complete, 0},
    {"EmptyLinesBefore", "\r\n\r\n" + Head("GET / HTTP/1.1"), JudgeReadState::Complete, 0},
    {"ZeroContentLength", Head("GET / HTTP/1.1", "Host: j\r\nContent-Length: 0\r\n"),
     JudgeReadState::Complete, 0},
    {"OtherQueryIgnored", Head("GET /?a=b&zcheckx=%%% HTTP/1.1"), JudgeReadState::Complete, 0},
    {"ValidToken", Head("GET /json?zcheck=Ab_9- HTTP/1.1"), JudgeReadState::Complete, 0},
    {"LastHeaderAllowed", Head("GET / HTTP/1.1", ManyHeaders(kJudgeMaxHeaderCount)),
     JudgeReadState::Complete, 0},
    {"LongestLines",
     Head("GET /?" + std::string(kJudgeMaxLineLength - 15, 'a') + " HTTP/1.1",
          "Host: j\r\nX: " + std::string(kJudgeMaxLineLength - 3, 'v') + "\r\n"),
     JudgeReadState::Complete, 0},

    {"NothingYet", "", JudgeReadState::Incomplete, 0},
    {"HalfRequestLine", "GET / HT", JudgeReadState::Incomplete, 0},
    {"NoEmptyLineYet", "GET / HTTP/1.1\r\nHost: j\r\n", JudgeReadState::Incomplete, 0},
    {"HalfHeaderLine", "GET / HTTP/1.1\r\nHost: j\r\nX-A: 1", JudgeReadState::Incomplete, 0},

    {"NotFound", Head("GET /etc/passwd HTTP/1.1"), JudgeReadState::Refused, 404},
    {"NotFoundJsonPrefix", Head("GET /json/x HTTP/1.1"), JudgeReadState::Refused, 404},
    {"Post", Head("POST / HTTP/1.1"), JudgeReadState::Refused, 405},
    {"Connect", Head("CONNECT j:443 HTTP/1.1"), JudgeReadState::Refused, 405},
    {"BadToken", Head("GET /?zcheck=a%20b HTTP/1.1"), JudgeReadState::Refused, 400},
    {"EmptyToken", Head("GET /json?zcheck= HTTP/1.1"), JudgeReadState::Refused, 400},
    {"BareCheckParam", Head("GET /json?zcheck HTTP/1.1"), JudgeReadState::Refused, 400},
    {"NoHostIn11", "GET / HTTP/1.1\r\n\r\n", JudgeReadState::Refused, 400},
    {"TwoHosts", Head("GET / HTTP/1.1", "Host: a\r\nHost: b\r\n"), JudgeReadState::Refused, 400},
    {"Body", Head("GET / HTTP/1.1", "Host: j\r\nContent-Length: 5\r\n"), JudgeReadState::Refused,
     400},
    {"Chunked", Head("GET / HTTP/1.1", "Host: j\r\nTransfer-Encoding: chunked\r\n"),
     JudgeReadState::Refused, 400},
    {"Http2", Head("GET / HTTP/2.0"), JudgeReadState::Refused, 400},
    {"TwoSpaces", Head("GET  / HTTP/1.1"), JudgeReadState::Refused, 400},
    {"NoVersion", Head("GET /"), JudgeReadState::Refused, 400},
    {"ControlInTarget", Head("GET /\x01 HTTP/1.1"), JudgeReadState::Refused, 400},
    {"FoldedLine", Head("GET / HTTP/1.1", "Host: j\r\nX-A: 1\r\n 2\r\n"), JudgeReadState::Refused,
     400},
    {"BlankBeforeColon", Head("GET / HTTP/1.1", "Host : j\r\n"), JudgeReadState::Refused, 400},
    {"NoColon", Head("GET / HTTP/1.1", "Host: j\r\nX-A\r\n"), JudgeReadState::Refused, 400},
    {"NulInValue", Head("GET / HTTP/1.1", std::string("Host: j\r\nX-A: a\0b\r\n", 19)),
     JudgeReadState::Refused, 400},
    {"CrInValue", Head("GET / HTTP/1.1", "Host: j\r\nX-A: a\rb\r\n"), JudgeReadState::Refused, 400},
    {"LongRequestLine", Head("GET /?" + std::string(kJudgeMaxLineLength, 'a') + " HTTP/1.1"),
     JudgeReadState::Refused, 414},
    {"LongRequestLineUnended", "GET /?" + std::string(kJudgeMaxLineLength, 'a'),
     JudgeReadState::Refused, 414},
    {"LongHeaderLine",
     Head("GET / HTTP/1.1", "Host: j\r\nX: " + std::string(kJudgeMaxLineLength, 'v') + "\r\n"),
     JudgeReadState::Refused, 431},
    {"LongHeaderLineUnended",
     "GET / HTTP/1.1\r\nHost: j\r\nX: " + std::string(kJudgeMaxLineLength, 'v'),
     JudgeReadState::Refused, 431},
    {"TooManyHeaders", Head("GET / HTTP/1.1", ManyHeaders(kJudgeMaxHeaderCount + 1)),
     JudgeReadState::Refused, 431},
    {"HeadTooLarge", Head("GET / HTTP/1.1", ManyHeaders(kJudgeMaxHeaderCount, 400)),
     JudgeReadState::Refused, 431},
    {"HeadTooLargeUnended", ManyHeaders(kJudgeMaxHeaderCount, 400).insert(0, "GET / HTTP/1.1\r\n"),
     JudgeReadState::Refused, 431},
};

class ReadTable : public testing::TestWithParam<ReadRow> {};

TEST_P(ReadTable, ReadsOrRefuses) {
  const ReadRow& row = GetParam();
  const JudgeRead read = ReadJudgeRequest(row.bytes);
  EXPECT_EQ(read.State, row.state);
  if (row.state == JudgeReadState::Refused) {
    EXPECT_EQ(read.Status, row.status);
  }
  if (row.state == JudgeReadState::Complete) {
    EXPECT_EQ(read.Consumed, row.bytes.size());
  }
}

// The connection's reader, fed a byte at a time (the costliest way a
// client can send), gives after every byte what a read of everything so
// far gives, and stops where the whole head stops.
TEST_P(ReadTable, AByteAtATimeReadsTheSame) {
  const ReadRow& row = GetParam();
  TJudgeRequestReader reader;
  JudgeRead read = reader.Read();
  for (std::size_t i = 0; i < row.bytes.size() && read.State == JudgeReadState::Incomplete; ++i) {
    reader.Pending().push_back(row.bytes[i]);
    read = reader.Read();
    const JudgeRead whole = ReadJudgeRequest(reader.Pending());
    ASSERT_EQ(read.State, whole.State) << "after byte " << i;
    EXPECT_EQ(read.Status, whole.Status) << "after byte " << i;
  }
  EXPECT_EQ(read.State, row.state);
  if (row.state == JudgeReadState::Refused) {
    EXPECT_EQ(read.Status, row.status);
  }
  if (row.state == JudgeReadState::Complete) {
    EXPECT_EQ(read.Consumed, row.bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadTable, testing::ValuesIn(kReadRows),
                         zentrelix::test::RowName<ReadRow>);

TEST(JudgeRequestReader, KeepsHeadersInOrderAndDecidesTheConnection) {
  const std::string head =
      "GET /json?x=1&zcheck=t1 HTTP/1.1\r\nHost: j\r\nX-B:  two \t\r\nx-b: 3\r\n"
      "Connection: Keep-Alive, Close\r\n\r\nGET / HTTP/1.1\r\n";
  const JudgeRead read = ReadJudgeRequest(head);
  ASSERT_EQ(read.State, JudgeReadState::Complete);
  EXPECT_EQ(read.Consumed, head.find("GET /", 1));
  EXPECT_EQ(read.Request.Format, JudgeFormat::Json);
  EXPECT_EQ(read.Request.CheckToken, "t1");
  EXPECT_FALSE(read.Request.KeepAlive);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "j"}, {"X-B", "two"}, {"x-b", "3"}, {"Connection", "Keep-Alive, Close"}};
  EXPECT_EQ(read.Request.Headers, want);

  struct Case {
    const char* Head;
    bool KeepAlive;
  };
  for (const Case& c :
       {Case{"GET / HTTP/1.1\r\nHost: j\r\n\r\n", true}, Case{"GET / HTTP/1.0\r\n\r\n", false},
        Case{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true}}) {
    const JudgeRead r = ReadJudgeRequest(c.Head);
    ASSERT_EQ(r.State, JudgeReadState::Complete) << c.Head;
    EXPECT_EQ(r.Request.KeepAlive, c.KeepAlive) << c.Head;
  }
}

// After an answer the reader starts on what is left: a second request
// that came in the same packet is read without another byte.
TEST(JudgeRequestReader, ReadsThePipelinedRequestAfterConsume) {
  TJudgeRequestReader reader;
  reader.Pending() = Head("GET / HTTP/1.1") + Head("GET /json HTTP/1.1") + "GET / HT";
  JudgeRead read = reader.Read();
  ASSERT_EQ(read.State, JudgeReadState::Complete);
  EXPECT_EQ(read.Request.Format, JudgeFormat::Text);
  reader.Consume(read.Consumed);
  read = reader.Read();
  ASSERT_EQ(read.State, JudgeReadState::Complete);
  EXPECT_EQ(read.Request.Format, JudgeFormat::Json);
  reader.Consume(read.Consumed);
  EXPECT_EQ(reader.Read().State, JudgeReadState::Incomplete);
  reader.Pending() += "TP/1.1\r\nHost: j\r\n\r\n";
  EXPECT_EQ(reader.Read().State, JudgeReadState::Complete);
}

TEST(JudgeRequestReader, DatesAreWrittenAsHttpDates) {
  struct Case {
    std::time_t When;
    const char* Text;
  };
  for (const Case& c :
       {Case{0, "Thu, 01 Jan 1970 00:00:00 GMT"}, Case{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        Case{1798675200, "Thu, 31 Dec 2026 00:00:00 GMT"}}) {
    EXPECT_EQ(HttpDate(c.When), c.Text);
  }
  JudgeRequest request;
  request.Method = "GET";
  EXPECT_NE(JudgeAnswer(request, "1.2.3.4", "Sun, 06 Nov 1994 08:49:37 GMT")
                .find("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
            std::string::npos);
  EXPECT_EQ(JudgeAnswer(request, "1.2.3.4").find("Date:"), std::string::npos);
}

TEST(JudgeRequestReader, PagesEscapeTheClientsText) {
  JudgeRequest request;
  request.Headers = {{"X-A", "<b>&\"x\"</b>"}, {"X.Odd", "\xe9\x01"}, {"x-a", "again"}};
  request.Format = JudgeFormat::Text;
  const std::string text = JudgePageBody(request, "10.0.0.1");
  EXPECT_NE(text.find("HTTP_X_A = &lt;b&gt;&amp;&quot;x&quot;&lt;/b&gt;\n"), std::string::npos);
  EXPECT_NE(text.find("HTTP_X_ODD = \xc3\xa9\x01\n"), std::string::npos);
  EXPECT_EQ(text.find("ZENTRELIX_CHECK"), std::string::npos);

  request.Format = JudgeFormat::Json;
  request.CheckToken = "t1";
  const std::string json = JudgePageBody(request, "10.0.0.1");
  EXPECT_EQ(json,
            "{\"origin\": \"10.0.0.1\", \"headers\": {\"X-A\": \"<b>&\\\"x\\\"</b>, again\", "
            "\"X.Odd\": \"\xc3\xa9\\u0001\"}, \"check\": \"" +
                JudgeCheckBytes("t1") + "\"}\n");
}

// ---- the server on the loopback address --------------------------------------

class JudgeServerTest : public testing::Test {
 protected:
  // A server on a port the system picks.
  void StartServer(int maxConnections = 4, std::int32_t deadlineMs = kJudgeConnectionDeadlineMs,
                   int threads = 0) {
    TJudgeServerOptions options;
    options.IP = "127.0.0.1";
    options.Port = "0";
    options.MaxConnections = maxConnections;
    options.ConnectionDeadlineMs = deadlineMs;
    options.Threads = threads;
    FServer = std::make_unique<TJudgeServer>(options);
    ASSERT_TRUE(FServer->Start()) << FServer->ErrorText();
    ASSERT_GT(FServer->LocalPort(), 0);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(FServer->LocalPort()) + path;
  }

  Fd Connect() const {
    Fd fd;
    EXPECT_EQ(
        ConnectTcp("127.0.0.1", static_cast<std::uint16_t>(FServer->LocalPort()), kWaitMs, fd),
        ConnectResult::Connected);
    return fd;
  }

  // Sends `bytes` on a new connection and returns all that comes back
  // until the server closes.
  std::string Exchange(const std::string& bytes) const {
    Fd fd = Connect();
    // A server that refuses early may stop reading: what it answered is
    // read all the same.
    SendAll(fd.Get(), bytes);
    std::string answer;
    EXPECT_TRUE(RecvToClose(fd.Get(), answer, kWaitMs));
    return answer;
  }

  TSocketLibraryScope FSockets;
  std::unique_ptr<TJudgeServer> FServer;
};

std::string HeaderOf(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && EqualsNoCaseAscii(line.substr(0, colon), name)) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
  }
  return {};
}

TEST_F(JudgeServerTest, OwnClientReadsBothFormatsWithAnIntactCheck) {
  StartServer();
  THTTPClient client;
  client.SetTimeout(kWaitMs);
  client.SetProtocol("1.1");
  for (const std::string path : {"/", "/json"}) {
    const std::string token = NewJudgeCheckToken();
    client.Clear();
    client.Headers().push_back("X-Probe: a<b & \"c\"");
    ASSERT_TRUE(client.HTTPMethod("GET", WithJudgeCheck(Url(path), token))) << path;
    EXPECT_EQ(client.ResultCode(), 200) << path;
    const std::string body = client.Document().Bytes();
    const std::string check = HeaderOf(client.Headers(), kJudgeCheckHeader);
    EXPECT_EQ(VerifyJudgeCheck(token, check, body), JudgeCheckVerdict::Intact) << path;
    EXPECT_EQ(HeaderOf(client.Headers(), "Cache-Control"), "no-store") << path;
    EXPECT_TRUE(HeaderOf(client.Headers(), "Date").ends_with(" GMT")) << path;
    EXPECT_EQ(HeaderOf(client.Headers(), "Content-Type"),
              path == "/" ? "text/html; charset=utf-8" : "application/json");
    if (path == "/") {
      EXPECT_NE(body.find("REMOTE_ADDR = 127.0.0.1\n"), std::string::npos) << body;
      EXPECT_NE(body.find("HTTP_X_PROBE = a&lt;b &amp; &quot;c&quot;\n"), std::string::npos)
          << body;
    } else {
      EXPECT_EQ(body.rfind("{\"origin\": \"127.0.0.1\", \"headers\": {", 0), 0u) << body;
      EXPECT_NE(body.find("\"X-Probe\": \"a<b & \\\"c\\\"\""), std::string::npos) << body;
    }
  }
  // Two fetches, one connection: the client kept it open.
  EXPECT_EQ(FServer->AcceptedConnections(), 1u);
}

TEST_F(JudgeServerTest, WithoutATokenThePageCarriesNoCheck) {
  StartServer();
  THTTPClient client;
  client.SetTimeout(kWaitMs);
  ASSERT_TRUE(client.HTTPMethod("GET", Url("/json?other=1")));
  EXPECT_EQ(client.ResultCode(), 200);
  EXPECT_EQ(HeaderOf(client.Headers(), kJudgeCheckHeader), "");
  EXPECT_EQ(client.Document().Bytes().find("\"check\""), std::string::npos);
}

TEST_F(JudgeServerTest, RefusalsAnswerTheirStatusAndClose) {
  StartServer();
  struct Row {
    const char* name;
    std::string bytes;
    const char* statusLine;
  };
  const Row rows[] = {
      {"OtherPath", Head("GET /index.html HTTP/1.1"), "HTTP/1.1 404 Not Found\r\n"},
      {"Post", Head("POST / HTTP/1.1"), "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"BadToken", Head("GET /?zcheck=%00 HTTP/1.1"), "HTTP/1.1 400 Bad Request\r\n"},
      {"TlsHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"LongLine", "GET /?" + std::string(kJudgeMaxLineLength + 1, 'a'),
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"LongHeader", "GET / HTTP/1.1\r\nHost: j\r\nX: " + std::string(kJudgeMaxLineLength + 1, 'v'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"TooManyHeaders", Head("GET / HTTP/1.1", ManyHeaders(kJudgeMaxHeaderCount + 1)),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // Far more than the server reads before it refuses: the rest still
      // arrives after the answer, and must not reset the connection
      // before the client has read it.
      {"HugeHeader", "GET / HTTP/1.1\r\nHost: j\r\nX: " + std::string(1 << 20, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Row& row : rows) {
    const std::string answer = Exchange(row.bytes);
    EXPECT_EQ(answer.rfind(row.statusLine, 0), 0u) << row.name << ": " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << row.name;
  }
}

TEST_F(JudgeServerTest, KeepsAliveAcrossPipelinedRequestsAndHeadHasNoBody) {
  StartServer();
  const std::string answer = Exchange(Head("GET /json HTTP/1.1") + Head("HEAD / HTTP/1.1") +
                                      Head("GET / HTTP/1.1", "Host: j\r\nConnection: close\r\n"));
  std::vector<std::size_t> starts;
  for (std::size_t at = answer.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
       at = answer.find("HTTP/1.1 200 OK\r\n", at + 1))
    starts.push_back(at);
  ASSERT_EQ(starts.size(), 3u) << answer;
  // The HEAD answer is its head alone: the third answer follows its
  // empty line at once.
  const std::string headAnswer = answer.substr(starts[1], starts[2] - starts[1]);
  EXPECT_EQ(headAnswer.find("\r\n\r\n") + 4, headAnswer.size()) << headAnswer;
  EXPECT_NE(answer.find("</pre></body></html>\n", starts[2]), std::string::npos);
}

TEST_F(JudgeServerTest, ASlowClientIsCutAtTheDeadline) {
  StartServer(2, 300);
  Fd fd = Connect();
  // Half a head, and then nothing: the server must end it on its own.
  ASSERT_TRUE(SendAll(fd.Get(), "GET / HTTP/1.1\r\nHost: j\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return FServer->ActiveConnections() == 1; }));
  std::string answer;
  EXPECT_TRUE(RecvToClose(fd.Get(), answer, kWaitMs));
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(WaitUntil([&] { return FServer->ActiveConnections() == 0; }));
}

TEST_F(JudgeServerTest, ATrickleOfBytesIsCutAtTheDeadlineToo) {
  StartServer(2, 500);
  Fd fd = Connect();
  // A byte at a time, each long before any per-read limit would end it:
  // only the connection's whole deadline stops this client.
  const std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(kJudgeMaxLineLength, 'v');
  bool closed = false;
  std::size_t sent = 0;
  while (!closed && sent < endless.size()) {
    if (!SendAll(fd.Get(), endless.substr(sent++, 1), 1000)) break;
    closed = !StaysSilent(fd.Get(), 5);
  }
  std::string answer;
  EXPECT_TRUE(RecvToClose(fd.Get(), answer, kWaitMs));
  EXPECT_LT(sent, endless.size());
  EXPECT_EQ(answer, "");
}

// Past the cap the newcomer is served at once: the connection that has
// waited longest for its client makes room, the others stay.
TEST_F(JudgeServerTest, PastTheCapTheLongestWaitingMakesRoomForANewcomer) {
  constexpr int kCap = 3;
  StartServer(kCap, 60'000, 1);
  std::vector<Fd> idle;
  for (int i = 0; i < kCap; ++i) {
    idle.push_back(Connect());
    ASSERT_TRUE(WaitUntil([&] { return FServer->ActiveConnections() == i + 1; }));
  }
  // Each newcomer stays open after its answer, so that the cap is full
  // again when the next one comes.
  std::vector<Fd> newcomers;
  for (int round = 1; round <= 2; ++round) {
    newcomers.push_back(Connect());
    ASSERT_TRUE(SendAll(newcomers.back().Get(),
                        Head("GET /json HTTP/1.1", "Host: j\r\nConnection: close\r\n")));
    std::string answer;
    EXPECT_TRUE(RecvToClose(newcomers.back().Get(), answer, kWaitMs));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(FServer->EvictedConnections(), static_cast<std::uint64_t>(round));
  }
  // The first two were the oldest; the youngest idle one is still open.
  for (int i = 0; i < 2; ++i) {
    std::string rest;
    EXPECT_TRUE(RecvToClose(idle[static_cast<std::size_t>(i)].Get(), rest, kWaitMs)) << i;
    EXPECT_EQ(rest, "") << i;
  }
  EXPECT_TRUE(StaysSilent(idle[2].Get(), 50));
  ASSERT_TRUE(SendAll(idle[2].Get(), Head("GET / HTTP/1.1", "Host: j\r\nConnection: close\r\n")));
  std::string answer;
  EXPECT_TRUE(RecvToClose(idle[2].Get(), answer, kWaitMs));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
}

// Clients that never send a byte and clients that send one now and then,
// more of them than a pool of threads at the default cap would serve at
// once; an honest request is answered while every one of them is still
// open, long before their deadline.
TEST_F(JudgeServerTest, AnHonestGetIsAnsweredBesideIdleAndSlowClients) {
  constexpr int kIdle = 150;
  constexpr int kSlow = 150;
  StartServer(kJudgeDefaultMaxConnections, 60'000);
  std::vector<Fd> hostile;
  for (int i = 0; i < kIdle + kSlow; ++i) {
    hostile.push_back(Connect());
    if (i >= kIdle) {
      ASSERT_TRUE(SendAll(hostile.back().Get(), "GET / HTTP/1.1\r\nX: "));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return FServer->ActiveConnections() == kIdle + kSlow; }));
  // A byte more from each slow one, so that they are mid-head.
  for (int i = kIdle; i < kIdle + kSlow; ++i) {
    ASSERT_TRUE(SendAll(hostile[static_cast<std::size_t>(i)].Get(), "v"));
  }

  const std::string answer =
      Exchange(Head("GET /json HTTP/1.1", "Host: j\r\nConnection: close\r\n"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_GE(FServer->ActiveConnections(), kIdle + kSlow);
  EXPECT_EQ(FServer->EvictedConnections(), 0u);
  for (const Fd& fd : hostile) {
    EXPECT_TRUE(StaysSilent(fd.Get(), 0));
  }
}

// The head's deadline runs from the accept: a client that never sends is
// cut as one that sends half a head, and a head that comes after the
// deadline is not answered.
TEST_F(JudgeServerTest, TheHeadDeadlineCountsFromTheAccept) {
  StartServer(4, 300);
  Fd silent = Connect();
  Fd late = Connect();
  ASSERT_TRUE(WaitUntil([&] { return FServer->AcceptedConnections() == 2; }));
  std::string answer;
  EXPECT_TRUE(RecvToClose(silent.Get(), answer, kWaitMs));
  EXPECT_EQ(answer, "");
  // `late` was accepted with `silent`, so it is over too: its head now
  // gets no answer.
  ASSERT_TRUE(WaitUntil([&] { return FServer->ActiveConnections() == 0; }));
  SendAll(late.Get(), Head("GET / HTTP/1.1"));
  EXPECT_TRUE(RecvToClose(late.Get(), answer, kWaitMs));
  EXPECT_EQ(answer, "");
}

TEST_F(JudgeServerTest, StopEndsIdleConnectionsAndFreesThePort) {
  StartServer(3, 60'000);
  std::vector<Fd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Connect());
  ASSERT_TRUE(WaitUntil([&] { return FServer->ActiveConnections() == 3; }));
  FServer->Stop();
  EXPECT_EQ(FServer->ActiveConnections(), 0);
  for (Fd& fd : idle) {
    std::string rest;
    EXPECT_TRUE(RecvToClose(fd.Get(), rest, kWaitMs));
  }
}

}  // namespace
