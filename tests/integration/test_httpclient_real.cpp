// THTTPClient and its socket against real proxy servers and a real web
// server on loopback: every road the checker takes to a proxy (SOCKS4 and
// SOCKS5, with and without user name/password, HTTP proxy with absolute
// URIs, CONNECT tunnel) must reach nginx and bring back the marker page,
// and every way a proxy says no must end as a clean failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/http/httpclient.h"
#include "net/socket/sockapi.h"
#include "net/socket/tcpblocksocket.h"
#include "support/loopback.h"
#include "support/realservers.h"
#include "support/suiteshared.h"

namespace zentrelix::test {
namespace {

constexpr std::int32_t kTimeoutMs = 5000;
constexpr std::int32_t kWsaConnRefused = 10061;
constexpr std::int32_t kWsaSysNotReady = 10091;

const char* kUser = "zuser";
const char* kPass = "zpass";

class RealServerExchange : public SuiteShared<RealServerExchange, RealProxies> {
 public:
  // Starting dante alone takes most of a second: the whole suite shares
  // one set of servers.
  static std::unique_ptr<RealProxies> StartShared() {
    RealProxiesOptions options;
    options.user = kUser;
    options.pass = kPass;
    return std::make_unique<RealProxies>(options);
  }
  static void SetUpTestSuite() {
    SocketStartup();
    SuiteShared::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    SuiteShared::TearDownTestSuite();
    SocketCleanup();
  }

 protected:
  void SetUp() override {
    Servers();  // fails the test when the servers did not start
    client = std::make_unique<THTTPClient>();
    client->SetProtocol("1.1");
    client->SetTimeout(kTimeoutMs);
    client->Sock().SetSocksTimeout(kTimeoutMs);
  }

  void PointAtSocks(const RealServer& server, TSocksType type) {
    client->Sock().SetSocksIP(server.Host());
    client->Sock().SetSocksPort(server.PortText());
    client->Sock().SetSocksType(type);
  }

  std::string Body() const { return client->Document().Bytes(); }

  // One GET of the page; true when it came back with 200 and the marker.
  void ExpectMarkerPage(const std::string& url) {
    client->Document().Clear();
    client->Headers().clear();
    ASSERT_TRUE(client->HTTPMethod("GET", url))
        << "LastError " << client->Sock().LastError() << " " << client->Sock().LastErrorDesc();
    EXPECT_EQ(client->ResultCode(), 200);
    EXPECT_NE(Body().find(Servers().web.Marker()), std::string::npos) << Body();
  }

  bool HeaderPresent(const std::string& line) const {
    for (const auto& h : client->Headers())
      if (h == line) return true;
    return false;
  }

  std::unique_ptr<THTTPClient> client;
};

// --- Direct ---------------------------------------------------------------

TEST_F(RealServerExchange, DirectFetchReturnsThePage) {
  ExpectMarkerPage(Servers().web.PageUrl());
  EXPECT_FALSE(client->Sock().UsingSocks());
}

TEST_F(RealServerExchange, Http11KeepsTheConnectionForTheNextRequest) {
  ExpectMarkerPage(Servers().web.PageUrl());
  std::int32_t firstPort = client->Sock().GetLocalSinPort();
  ASSERT_NE(firstPort, 0);
  ExpectMarkerPage(Servers().web.PageUrl());
  EXPECT_EQ(client->Sock().GetLocalSinPort(), firstPort)
      << "the second request opened a new connection";
}

TEST_F(RealServerExchange, Http10ClosesTheConnectionAfterEveryExchange) {
  client->SetProtocol("1.0");
  ExpectMarkerPage(Servers().web.PageUrl());
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  ExpectMarkerPage(Servers().web.PageUrl());
}

TEST_F(RealServerExchange, ChunkedReplyIsJoinedWithoutItsFraming) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second one follows the first one's trailer
    ExpectMarkerPage(Servers().web.ChunkedUrl());
    EXPECT_TRUE(HeaderPresent("Transfer-Encoding: chunked")) << "nginx did not answer chunked";
    std::string body = Body();
    EXPECT_EQ(body.rfind("<html>", 0), 0u) << body;
    EXPECT_EQ(body.substr(body.size() - 8), "</html>\n") << body;
  }
}

TEST_F(RealServerExchange, ReplyUntilCloseForHttp10) {
  client->SetProtocol("1.0");
  ExpectMarkerPage(Servers().web.ChunkedUrl());
  EXPECT_FALSE(HeaderPresent("Transfer-Encoding: chunked"));
}

TEST_F(RealServerExchange, ClosedPortFailsAsRefused) {
  std::uint16_t closed = PickFreePort();
  EXPECT_FALSE(client->HTTPMethod("GET", "http://127.0.0.1:" + std::to_string(closed) + "/"));
  EXPECT_EQ(client->ResultCode(), 500);
  EXPECT_EQ(client->Sock().LastError(), kWsaConnRefused);
}

// --- SOCKS ----------------------------------------------------------------

TEST_F(RealServerExchange, DanteSpeaksBothSocksVersions) {
  struct Case {
    const char* name;
    TSocksType type;
    std::int32_t grantedCode;
  } cases[] = {{"SOCKS5", TSocksType::ST_Socks5, 0}, {"SOCKS4", TSocksType::ST_Socks4, 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->Sock().CloseSocket();
    PointAtSocks(Servers().dante, c.type);
    ExpectMarkerPage(Servers().web.PageUrl());
    EXPECT_TRUE(client->Sock().UsingSocks());
    EXPECT_EQ(client->Sock().SocksLastError(), c.grantedCode);
  }
}

TEST_F(RealServerExchange, MicrosocksWithoutAuthorization) {
  PointAtSocks(Servers().microsocks, TSocksType::ST_Socks5);
  ExpectMarkerPage(Servers().web.PageUrl());
}

TEST_F(RealServerExchange, MicrosocksWithUserAndPassword) {
  PointAtSocks(*Servers().microsocksAuth, TSocksType::ST_Socks5);
  client->Sock().SetSocksUsername(kUser);
  client->Sock().SetSocksPassword(kPass);
  ExpectMarkerPage(Servers().web.PageUrl());
}

TEST_F(RealServerExchange, MicrosocksRejectsAWrongPasswordOrNoneAtAll) {
  struct Case {
    const char* name;
    const char* user;
    const char* pass;
  } cases[] = {{"wrong password", kUser, "not-the-password"}, {"no credentials", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->Sock().CloseSocket();
    PointAtSocks(*Servers().microsocksAuth, TSocksType::ST_Socks5);
    client->Sock().SetSocksUsername(c.user);
    client->Sock().SetSocksPassword(c.pass);
    EXPECT_FALSE(client->HTTPMethod("GET", Servers().web.PageUrl()));
    EXPECT_EQ(client->ResultCode(), 500);
    EXPECT_EQ(client->Sock().LastError(), kWsaSysNotReady);
  }
}

TEST_F(RealServerExchange, SocksServerOnAClosedPortFailsAsRefused) {
  client->Sock().SetSocksIP("127.0.0.1");
  client->Sock().SetSocksPort(std::to_string(PickFreePort()));
  EXPECT_FALSE(client->HTTPMethod("GET", Servers().web.PageUrl()));
  EXPECT_EQ(client->ResultCode(), 500);
  EXPECT_EQ(client->Sock().LastError(), kWsaConnRefused);
}

TEST_F(RealServerExchange, ChangingTheProxyAfterCloseSocketUsesTheNewOne) {
  // The checker's pattern: the same target through one proxy after another.
  PointAtSocks(Servers().microsocks, TSocksType::ST_Socks5);
  ExpectMarkerPage(Servers().web.PageUrl());
  client->Sock().CloseSocket();
  client->Sock().SetSocksPort(std::to_string(PickFreePort()));
  EXPECT_FALSE(client->HTTPMethod("GET", Servers().web.PageUrl()))
      << "the old connection was reused";
}

// --- HTTP proxy -----------------------------------------------------------

TEST_F(RealServerExchange, TinyproxyForwardsAbsoluteUris) {
  client->SetProxyHost(Servers().tinyproxy.Host());
  client->SetProxyPort(Servers().tinyproxy.PortText());
  ExpectMarkerPage(Servers().web.PageUrl());
}

TEST_F(RealServerExchange, TinyproxyWithBasicAuthorization) {
  client->SetProxyHost(Servers().tinyproxyAuth->Host());
  client->SetProxyPort(Servers().tinyproxyAuth->PortText());
  client->SetProxyUser(kUser);
  client->SetProxyPass(kPass);
  ExpectMarkerPage(Servers().web.PageUrl());
}

TEST_F(RealServerExchange, TinyproxyRefusesMissingOrWrongCredentials) {
  // tinyproxy asks for credentials with 407 and answers wrong ones with 401.
  struct Case {
    const char* name;
    const char* user;
    const char* pass;
    std::int32_t status;
  } cases[] = {{"no credentials", "", "", 407}, {"wrong password", kUser, "nope", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->Sock().CloseSocket();
    client->Document().Clear();
    client->Headers().clear();
    client->SetProxyHost(Servers().tinyproxyAuth->Host());
    client->SetProxyPort(Servers().tinyproxyAuth->PortText());
    client->SetProxyUser(c.user);
    client->SetProxyPass(c.pass);
    // A reply of any status is a successful exchange; the status is the verdict.
    EXPECT_TRUE(client->HTTPMethod("GET", Servers().web.PageUrl()));
    EXPECT_EQ(client->ResultCode(), c.status);
    EXPECT_EQ(Body().find(Servers().web.Marker()), std::string::npos);
  }
}

// --- CONNECT tunnel (a road of the socket itself) --------------------------

// Opens the tunnel to nginx, sends a plain HTTP/1.0 request through it and
// returns everything the web server answered.
std::string FetchThroughTunnel(TTCPBlockSocket& sock, const NginxServer& web) {
  sock.Connect(web.Host(), web.PortText());
  if (sock.LastError() != 0) return {};
  sock.SendString("GET / HTTP/1.0\r\nHost: " + web.HostPort() + "\r\n\r\n");
  std::string reply;
  for (int packets = 0; packets < 100 && sock.LastError() == 0; ++packets)
    reply += sock.RecvPacket(kTimeoutMs);
  return reply;
}

TEST_F(RealServerExchange, TinyproxyTunnelsToTheWebServer) {
  TTCPBlockSocket sock;
  sock.SetHTTPTunnelIP(Servers().tinyproxy.Host());
  sock.SetHTTPTunnelPort(Servers().tinyproxy.PortText());
  std::string reply = FetchThroughTunnel(sock, Servers().web);
  EXPECT_TRUE(sock.HTTPTunnel());
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find(Servers().web.Marker()), std::string::npos);
}

TEST_F(RealServerExchange, TinyproxyTunnelWithBasicAuthorization) {
  TTCPBlockSocket sock;
  sock.SetHTTPTunnelIP(Servers().tinyproxyAuth->Host());
  sock.SetHTTPTunnelPort(Servers().tinyproxyAuth->PortText());
  sock.SetHTTPTunnelUser(kUser);
  sock.SetHTTPTunnelPass(kPass);
  std::string reply = FetchThroughTunnel(sock, Servers().web);
  EXPECT_TRUE(sock.HTTPTunnel());
  EXPECT_NE(reply.find(Servers().web.Marker()), std::string::npos) << reply;
}

TEST_F(RealServerExchange, TinyproxyTunnelRefusedWithoutCredentials) {
  TTCPBlockSocket sock;
  sock.SetHTTPTunnelIP(Servers().tinyproxyAuth->Host());
  sock.SetHTTPTunnelPort(Servers().tinyproxyAuth->PortText());
  sock.Connect(Servers().web.Host(), Servers().web.PortText());
  EXPECT_EQ(sock.LastError(), kWsaSysNotReady);
  EXPECT_FALSE(sock.HTTPTunnel());
}

TEST_F(RealServerExchange, HttpsThroughATunnelFailsInTheSecureLayer) {
  // The tunnel itself stands (tinyproxy may reach the web server's port);
  // the exchange fails in the secure layer: this web server speaks plain
  // HTTP (or, in a build without TLS, there is no secure layer at all).
  client->SetProxyHost(Servers().tinyproxy.Host());
  client->SetProxyPort(Servers().tinyproxy.PortText());
  EXPECT_FALSE(client->HTTPMethod("GET", "https://" + Servers().web.HostPort() + "/"));
  EXPECT_EQ(client->ResultCode(), 500);
  EXPECT_TRUE(client->Sock().HTTPTunnel());
  EXPECT_EQ(client->Sock().LastError(), kWsaSysNotReady);
}

}  // namespace
}  // namespace zentrelix::test
