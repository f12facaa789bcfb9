#include "net/socket/base64.h"
#include "net/socket/httptunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net/netlimits.h"
#include "net/socket/sockerrors.h"
#include "net/socket/tcpblocksocket.h"
#include "support/hexbytes.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/scriptserver.h"

namespace {

using zentrelix::test::PrintTo;
using zentrelix::test::RowName;

struct Base64Case {
  const char* name;
  std::string input;
  const char* encoded;
};

class TunnelBase64 : public testing::TestWithParam<Base64Case> {};

TEST_P(TunnelBase64, MatchesRfc4648) {
  EXPECT_EQ(Base64Encode(GetParam().input), GetParam().encoded);
}

// The test vectors of RFC 4648 section 10, plus high bytes that a signed
// char would turn into negative indexes.
INSTANTIATE_TEST_SUITE_P(Vectors, TunnelBase64,
                         testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"f", "f", "Zg=="},
                                         Base64Case{"fo", "fo", "Zm8="},
                                         Base64Case{"foo", "foo", "Zm9v"},
                                         Base64Case{"foob", "foob", "Zm9vYg=="},
                                         Base64Case{"fooba", "fooba", "Zm9vYmE="},
                                         Base64Case{"foobar", "foobar", "Zm9vYmFy"},
                                         Base64Case{"HighBytes", "\xFF\xFE\xFD", "//79"},
                                         Base64Case{"NullByte", std::string("\0", 1), "AA=="}),
                         RowName<Base64Case>);

TEST(TunnelRequest, ConnectLine) {
  EXPECT_EQ(BuildTunnelConnectLine("h", "443"), "CONNECT h:443 HTTP/1.0\r\n");
  EXPECT_EQ(BuildTunnelConnectLine(TunnelHostText("::1", true), "443"),
            "CONNECT [::1]:443 HTTP/1.0\r\n");
  EXPECT_EQ(TunnelHostText("example.test", false), "example.test");
}

TEST(TunnelRequest, AuthorizationLineKeepsTheColonForAnEmptyPassword) {
  EXPECT_EQ(BuildTunnelAuthorizationLine("Aladdin", "open sesame"),
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  EXPECT_EQ(BuildTunnelAuthorizationLine("user", ""), "Proxy-Authorization: Basic dXNlcjo=\r\n");
}

TEST(TunnelRequest, HostsThatWouldBreakTheRequestLineAreUnsafe) {
  EXPECT_TRUE(IsSafeTunnelHost("example.test"));
  EXPECT_TRUE(IsSafeTunnelHost("[::1]"));
  EXPECT_FALSE(IsSafeTunnelHost("a\r\nX-Injected: 1"));
  EXPECT_FALSE(IsSafeTunnelHost("a\nb"));
  EXPECT_FALSE(IsSafeTunnelHost(std::string("a\0b", 3)));
}

struct StatusCase {
  const char* name;
  std::string line;
  std::optional<bool> verdict;
};

class TunnelStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(TunnelStatus, Verdict) {
  EXPECT_EQ(TunnelStatusVerdict(GetParam().line), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TunnelStatus,
    testing::Values(StatusCase{"Established", "HTTP/1.0 200 Connection established\r", true},
                    StatusCase{"OkLfOnly", "HTTP/1.1 200 OK", true},
                    StatusCase{"AnyTwoHundred", "HTTP/1.1 204 No Content", true},
                    StatusCase{"AuthRequired", "HTTP/1.1 407 Proxy Authentication Required\r",
                               false},
                    StatusCase{"Forbidden", "HTTP/1.1 403 Forbidden", false},
                    // 12 characters is the shortest that counts; 11 do not.
                    StatusCase{"TwelveChars", "HTTP/1.0 200", true},
                    StatusCase{"ElevenCharsWithCR", "HTTP/1.0 20\r", true},
                    StatusCase{"ElevenChars", "HTTP/1.0 20", std::nullopt},
                    StatusCase{"TenChars", "HTTP/1.0 2", std::nullopt},
                    StatusCase{"NotStatus", "Server: test-proxy/1.0", std::nullopt},
                    StatusCase{"LowerCasePrefix", "http/1.0 200 OK", std::nullopt},
                    StatusCase{"Empty", "", std::nullopt}),
    RowName<StatusCase>);

TEST(TunnelAnswer, HeaderEndsAtAnEmptyLineOrALoneCR) {
  EXPECT_TRUE(IsTunnelHeaderEnd(""));
  EXPECT_TRUE(IsTunnelHeaderEnd("\r"));
  EXPECT_FALSE(IsTunnelHeaderEnd("\r\r"));
  EXPECT_FALSE(IsTunnelHeaderEnd(" "));
  EXPECT_FALSE(IsTunnelHeaderEnd("Via: 1.1 proxy"));
}

}  // namespace

// ---- the tunnel road of TTCPBlockSocket against a scripted proxy --------------------

namespace {

using zentrelix::test::ClosedPort;
using zentrelix::test::Hex;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;
using zentrelix::test::ToHex;

constexpr std::int32_t kShortTimeoutMs = 300;

// A proxy that reads the request up to its empty line and sends `answer`.
ScriptServer::Script Proxy(std::string answer) {
  return [answer](ScriptPeer& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send(answer);
    c.WaitClosed();
  };
}

void PointAt(TTCPBlockSocket& socket, const ScriptServer& proxy) {
  socket.SetHTTPTunnelIP(proxy.Host());
  socket.SetHTTPTunnelPort(proxy.PortText());
}

TEST(TunnelConnect, EstablishedTunnelCarriesDataAndReportsTheTarget) {
  ScriptServer proxy([](ScriptPeer& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 Connection established\r\n\r\n");
    c.Send("payload");
    c.Read(4);
  });
  TTCPBlockSocket socket;
  PointAt(socket, proxy);

  socket.Connect("h", "443");
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  EXPECT_TRUE(socket.HTTPTunnel());
  EXPECT_FALSE(socket.UsingSocks());
  EXPECT_EQ(socket.GetRemoteSinIP(), "h");
  EXPECT_EQ(socket.GetRemoteSinPort(), 443);
  // The local side is the real one: the tunnel does not change it.
  EXPECT_EQ(socket.GetLocalSinIP(), "127.0.0.1");
  // The answer's body is not read by the tunnel: it is the target's data.
  EXPECT_EQ(socket.RecvBufferStr(7, 5000), "payload");
  socket.SendString("ping");
  socket.CloseSocket();

  EXPECT_EQ(proxy.Finish(), "CONNECT h:443 HTTP/1.0\r\n\r\nping");
}

struct RequestCase {
  const char* name;
  std::string ip;
  std::string port;
  std::string user;
  std::string password;
  std::string request;
  std::string remoteIP;
};

class TunnelRequestLines : public testing::TestWithParam<RequestCase> {};

TEST_P(TunnelRequestLines, ProxyReceivesExactly) {
  const auto& param = GetParam();
  ScriptServer proxy(Proxy("HTTP/1.1 200 OK\r\n\r\n"));
  TTCPBlockSocket socket;
  PointAt(socket, proxy);
  socket.SetHTTPTunnelUser(param.user);
  socket.SetHTTPTunnelPass(param.password);

  socket.Connect(param.ip, param.port);
  EXPECT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  EXPECT_EQ(socket.GetRemoteSinIP(), param.remoteIP);
  EXPECT_EQ(socket.GetRemoteSinPort(), 443);
  socket.CloseSocket();
  EXPECT_EQ(proxy.Finish(), param.request);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, TunnelRequestLines,
    testing::Values(
        RequestCase{"ServiceNamePort", "h", "https", "", "", "CONNECT h:443 HTTP/1.0\r\n\r\n", "h"},
        RequestCase{"IPv6Bracketed", "::1", "443", "", "", "CONNECT [::1]:443 HTTP/1.0\r\n\r\n",
                    "[::1]"},
        RequestCase{"IPv6TrailingDoubleColonBracketed", "fe80::", "443", "", "",
                    "CONNECT [fe80::]:443 HTTP/1.0\r\n\r\n", "[fe80::]"},
        RequestCase{"IPv6DottedTailBracketed", "::ffff:1.2.3.4", "443", "", "",
                    "CONNECT [::ffff:1.2.3.4]:443 HTTP/1.0\r\n\r\n", "[::ffff:1.2.3.4]"},
        RequestCase{"WithCredentials", "example.test", "443", "Aladdin", "open sesame",
                    "CONNECT example.test:443 HTTP/1.0\r\n"
                    "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n",
                    "example.test"},
        RequestCase{"EmptyPasswordKeepsColon", "h", "443", "user", "",
                    "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n", "h"}),
    RowName<RequestCase>);

struct AnswerCase {
  const char* name;
  std::string answer;
  std::int32_t lastError;
  bool tunnel;
};

class TunnelAnswers : public testing::TestWithParam<AnswerCase> {};

TEST_P(TunnelAnswers, Outcome) {
  ScriptServer proxy(Proxy(GetParam().answer));
  TTCPBlockSocket socket;
  PointAt(socket, proxy);
  socket.SetHTTPTunnelTimeout(kShortTimeoutMs);
  socket.Connect("h", "443");
  EXPECT_EQ(socket.LastError(), GetParam().lastError) << socket.LastErrorDesc();
  EXPECT_EQ(socket.HTTPTunnel(), GetParam().tunnel);
  socket.CloseSocket();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TunnelAnswers,
    testing::Values(
        AnswerCase{"Established", "HTTP/1.0 200 Connection established\r\n\r\n", 0, true},
        AnswerCase{"LfOnlyWithHeaders", "HTTP/1.1 200 OK\nVia: 1.1 proxy\nX-A: b\n\n", 0, true},
        AnswerCase{"AuthRequired",
                   "HTTP/1.1 407 Proxy Authentication Required\r\n"
                   "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
                   WSASYSNOTREADY, false},
        AnswerCase{"BadGateway", "HTTP/1.1 502 Bad Gateway\r\n\r\n", WSASYSNOTREADY, false},
        // 11 characters before the LF: too short to count, although its
        // 10th character is a 2.
        AnswerCase{"ElevenCharStatusLine", "HTTP/1.0 20\n\n", WSASYSNOTREADY, false},
        AnswerCase{"NoStatusLine", "Via: proxy\r\n\r\n", WSASYSNOTREADY, false},
        // Every status line read decides again.
        AnswerCase{"LastStatusLineDecides", "HTTP/1.1 407 No\r\nHTTP/1.1 200 Yes\r\n\r\n", 0, true},
        // A 2xx status, then silence: the line read times out.
        AnswerCase{"StatusThenSilence", "HTTP/1.1 200 OK\r\n", WSAETIMEDOUT, true}),
    RowName<AnswerCase>);

// The request goes out in one write and so reaches the proxy whole in its
// first read: in pieces, on a link with delayed acknowledgements, every
// piece after the first waits for the acknowledgement of the one before.
// The proxy reads as soon as anything has come and keeps the size of each
// read.
TEST(TunnelConnect, RequestArrivesWholeInTheProxysFirstRead) {
  struct Case {
    const char* name;
    std::string user;
    std::string request;
  };
  const Case cases[] = {
      {"WithoutCredentials", "", "CONNECT h:443 HTTP/1.0\r\n\r\n"},
      {"WithCredentials", "user",
       "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> reads;
    std::string received;
    ScriptServer proxy([&reads, &received](ScriptPeer& peer) {
      const auto deadline = zentrelix::test::Clock::now() + std::chrono::seconds(5);
      while (received.find("\r\n\r\n") == std::string::npos &&
             zentrelix::test::Clock::now() < deadline) {
        pollfd wait{peer.Handle(), POLLIN, 0};
        if (::poll(&wait, 1, zentrelix::test::MsLeft(deadline)) <= 0) break;
        char buffer[4096];
        const ssize_t got = ::recv(peer.Handle(), buffer, sizeof(buffer), 0);
        if (got <= 0) break;
        reads.push_back(static_cast<std::size_t>(got));
        received.append(buffer, static_cast<std::size_t>(got));
      }
      peer.Send("HTTP/1.1 200 OK\r\n\r\n");
      peer.WaitClosed();
    });
    TTCPBlockSocket socket;
    PointAt(socket, proxy);
    socket.SetHTTPTunnelUser(c.user);
    socket.SetHTTPTunnelPass(c.user.empty() ? "" : "pass");
    int writes = 0;
    socket.SetOnMonitor([&writes](TBlockSocket*, bool writing, const void*, std::int32_t) {
      if (writing) ++writes;
    });

    socket.Connect("h", "443");
    EXPECT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
    socket.CloseSocket();
    proxy.Finish();
    EXPECT_EQ(received, c.request);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(reads, std::vector<std::size_t>{c.request.size()});
  }
}

TEST(TunnelConnect, UnreachableProxyLeavesNoTunnelBehind) {
  TTCPBlockSocket socket;
  {
    ScriptServer proxy(Proxy("HTTP/1.0 200 OK\r\n\r\n"));
    PointAt(socket, proxy);
    socket.Connect("h", "443");
    ASSERT_TRUE(socket.HTTPTunnel());
    socket.CloseSocket();
  }
  const ClosedPort closed;
  socket.SetHTTPTunnelPort(closed.PortText());
  socket.Connect("other", "80");
  EXPECT_EQ(socket.LastError(), WSAECONNREFUSED);
  EXPECT_FALSE(socket.HTTPTunnel());
  EXPECT_NE(socket.GetRemoteSinIP(), "h");
}

TEST(TunnelConnect, DirectConnectAfterATunnelAnswersForItsOwnConnection) {
  TTCPBlockSocket socket;
  {
    ScriptServer proxy(Proxy("HTTP/1.0 200 OK\r\n\r\n"));
    PointAt(socket, proxy);
    socket.Connect("h", "443");
    ASSERT_TRUE(socket.HTTPTunnel());
    ASSERT_EQ(socket.GetRemoteSinIP(), "h");
    socket.CloseSocket();
  }
  ScriptServer direct([](ScriptPeer& c) { c.WaitClosed(); });
  socket.SetHTTPTunnelIP("");
  socket.Connect(direct.Host(), direct.PortText());
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  EXPECT_FALSE(socket.HTTPTunnel());
  EXPECT_EQ(socket.GetRemoteSinIP(), "127.0.0.1");
  EXPECT_EQ(socket.GetRemoteSinPort(), direct.Port());
  socket.CloseSocket();
  direct.Finish();
  EXPECT_EQ(direct.Accepted(), 1);
}

TEST(TunnelConnect, HostWithALineBreakIsRefusedWithNothingSent) {
  ScriptServer proxy([](ScriptPeer& c) { c.ReadToClose(); });
  TTCPBlockSocket socket;
  PointAt(socket, proxy);
  socket.Connect("h\r\nX-Injected: 1", "443");
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_FALSE(socket.HTTPTunnel());
  socket.CloseSocket();
  EXPECT_EQ(proxy.Finish(), "");
  EXPECT_EQ(proxy.Accepted(), 1);
}

TEST(TunnelConnect, PortADirectConnectRefusesIsRefusedBeforeTheProxyHearsOfIt) {
  for (const char* port : {"70000", "65536", "-1", "no-such-service-zx"}) {
    ScriptServer proxy(Proxy("HTTP/1.0 200 Connection established\r\n\r\n"));
    TTCPBlockSocket socket;
    PointAt(socket, proxy);
    socket.Connect("h", port);
    EXPECT_EQ(socket.LastError(), WSATYPE_NOT_FOUND) << port;
    EXPECT_FALSE(socket.HTTPTunnel()) << port;
    socket.CloseSocket();
    proxy.Finish();
    EXPECT_EQ(proxy.Accepted(), 0) << port;
  }
}

TEST(TunnelConnect, AnswerPastItsLimitsIsCutOff) {
  struct Row {
    const char* name;
    std::string answer;  // the proxy then stays silent
    std::int32_t lastError;
  };
  std::string manyLines = "HTTP/1.1 200 OK\r\n";
  for (std::size_t i = 0; i < 2 * kTunnelMaxAnswerLines; ++i) manyLines += "X-Filler: 1\r\n";
  const Row rows[] = {
      {"AnswerThatNeverEnds", manyLines, WSASYSNOTREADY},
      {"OverlongAnswerLine", "HTTP/1.1 200 " + std::string(2 * kTunnelMaxLineLength, 'x'),
       WSAENOBUFS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptServer proxy(Proxy(row.answer));
    TTCPBlockSocket socket;
    PointAt(socket, proxy);
    socket.SetHTTPTunnelTimeout(2000);
    socket.Connect("h", "443");
    EXPECT_EQ(socket.LastError(), row.lastError);
    EXPECT_FALSE(socket.HTTPTunnel());
    // The socket's own line limit is back to what it was.
    EXPECT_EQ(socket.MaxLineLength(), 0);
    socket.CloseSocket();
  }
}

TEST(TunnelConnect, SocksGoesFirstWhenBothAreSet) {
  ScriptServer socksServer([](ScriptPeer& c) {
    c.Read(9);
    c.Send(Hex("00 5A 00 00 00 00 00 00"));
    c.WaitClosed();
  });
  ScriptServer proxy([](ScriptPeer& c) { c.ReadToClose(1000); });
  TTCPBlockSocket socket;
  PointAt(socket, proxy);
  socket.SetSocksIP(socksServer.Host());
  socket.SetSocksPort(socksServer.PortText());
  socket.SetSocksType(TSocksType::ST_Socks4);
  socket.Connect("1.2.3.4", "80");
  EXPECT_EQ(socket.LastError(), 0);
  EXPECT_FALSE(socket.HTTPTunnel());
  socket.CloseSocket();
  EXPECT_EQ(ToHex(socksServer.Finish()), "04 01 00 50 01 02 03 04 00");
  proxy.Finish();
  EXPECT_EQ(proxy.Accepted(), 0);
}

}  // namespace
