// The gateway's fronts between real clients and real upstreams: curl and
// wget through microsocks, dante and tinyproxy to nginx (plain and TLS),
// failover past dead and killed upstreams, client authentication, and
// refusals of what a front does not serve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/gatewaylimits.h"
#include "net/socket/sockapi.h"
#include "support/childprocess.h"
#include "support/commandoutput.h"
#include "support/loopback.h"
#include "support/realservers.h"
#include "support/testpki.h"

namespace zentrelix::test {
namespace {

using namespace std::string_literals;

// The body curl fetched, or nullopt when curl failed.
std::optional<std::string> Curl(const std::string& args) {
  static const std::string curl = FindProgram("curl");
  const std::string command = curl + " -sS --max-time 20 " + args + " 2>/dev/null";
  return CommandOutput(command);
}

// A loopback port on which every connect is refused: bound, never
// listening, and held so that no one else takes it.
class RefusingPort {
 public:
  RefusingPort() : FFd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(FFd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(FFd.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot hold a refusing port");
    FPort = ntohs(address.sin_port);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }

 private:
  Fd FFd;
  std::uint16_t FPort = 0;
};

class FrontsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gPki = std::make_unique<TestPki>();
    gWeb = std::make_unique<NginxServer>();
    gTls = std::make_unique<NginxTlsServer>(gPki->Server().cert, gPki->Server().key);
    gMicrosocks = std::make_unique<MicrosocksServer>();
    gDante = std::make_unique<DanteServer>();
    TinyproxyOptions tiny;
    tiny.connectPorts = {gWeb->Port(), gTls->Port()};
    gTinyproxy = std::make_unique<TinyproxyServer>(tiny);
  }
  static void TearDownTestSuite() {
    gTinyproxy.reset();
    gDante.reset();
    gMicrosocks.reset();
    gTls.reset();
    gWeb.reset();
    gPki.reset();
  }

  // A gateway on a port the system picks, over upstreams given as
  // "kind line" pairs.
  void StartGateway(const std::vector<std::pair<ProxyKind, std::string>>& upstreams,
                    TGatewayOptions options = {}) {
    options.Socks = TGatewayListen{"127.0.0.1", "0"};
    options.Http = TGatewayListen{"127.0.0.1", "0"};
    options.Threads = 2;
    FGateway = std::make_unique<TGateway>(options);
    std::vector<TUpstream> pool;
    for (const auto& [kind, line] : upstreams) {
      const std::string file = kind == ProxyKind::HTTP     ? "http.txt"
                               : kind == ProxyKind::SOCKS4 ? "socks4.txt"
                                                           : "socks5.txt";
      const TPoolRead read = ReadPoolText(file, line);
      ASSERT_EQ(read.Upstreams.size(), 1u) << line;
      pool.push_back(read.Upstreams.front());
    }
    FGateway->SetPool(std::move(pool));
    ASSERT_TRUE(FGateway->Start()) << FGateway->ErrorText();
  }

  std::string Proxy(const std::string& credentials = {}) const {
    return "socks5h://" + credentials + "127.0.0.1:" + std::to_string(FGateway->SocksPort());
  }

  std::string HttpProxy(const std::string& credentials = {}) const {
    return "http://" + credentials + "127.0.0.1:" + std::to_string(FGateway->HttpPort());
  }

  Fd ConnectFront(bool http = false) const {
    Fd fd;
    const std::int32_t port = http ? FGateway->HttpPort() : FGateway->SocksPort();
    EXPECT_EQ(ConnectTcp("127.0.0.1", static_cast<std::uint16_t>(port), 5000, fd),
              ConnectResult::Connected);
    return fd;
  }

  static std::unique_ptr<TestPki> gPki;
  static std::unique_ptr<NginxServer> gWeb;
  static std::unique_ptr<NginxTlsServer> gTls;
  static std::unique_ptr<MicrosocksServer> gMicrosocks;
  static std::unique_ptr<DanteServer> gDante;
  static std::unique_ptr<TinyproxyServer> gTinyproxy;
  TSocketLibraryScope FSockets;
  std::unique_ptr<TGateway> FGateway;
};

std::unique_ptr<TestPki> FrontsTest::gPki;
std::unique_ptr<NginxServer> FrontsTest::gWeb;
std::unique_ptr<NginxTlsServer> FrontsTest::gTls;
std::unique_ptr<MicrosocksServer> FrontsTest::gMicrosocks;
std::unique_ptr<DanteServer> FrontsTest::gDante;
std::unique_ptr<TinyproxyServer> FrontsTest::gTinyproxy;

TEST_F(FrontsTest, CurlReachesPlainAndTlsTargetsThroughEveryKindOfUpstream) {
  const std::vector<std::pair<ProxyKind, std::string>> upstreams = {
      {ProxyKind::SOCKS5, gMicrosocks->HostPort()},
      {ProxyKind::SOCKS5, gDante->HostPort()},
      {ProxyKind::SOCKS4, gDante->HostPort()},
      {ProxyKind::HTTP, gTinyproxy->HostPort()},
  };
  for (const auto& upstream : upstreams) {
    SCOPED_TRACE(upstream.second);
    StartGateway({upstream});
    const auto plain = Curl("-x " + Proxy() + " " + gWeb->PageUrl());
    ASSERT_TRUE(plain.has_value());
    EXPECT_NE(plain->find(gWeb->Marker()), std::string::npos);
    // TLS end to end: curl verifies nginx's certificate through the tunnel.
    const auto secure = Curl("--cacert " + gPki->CaFile() + " -x " + Proxy() + " " + gTls->Url());
    ASSERT_TRUE(secure.has_value());
    EXPECT_NE(secure->find(gTls->Marker()), std::string::npos);
    // The HTTP front: a request in absolute form, then a CONNECT tunnel.
    const auto forwarded = Curl("-x " + HttpProxy() + " " + gWeb->PageUrl());
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_NE(forwarded->find(gWeb->Marker()), std::string::npos);
    const auto tunnelled =
        Curl("--cacert " + gPki->CaFile() + " -x " + HttpProxy() + " " + gTls->Url());
    ASSERT_TRUE(tunnelled.has_value());
    EXPECT_NE(tunnelled->find(gTls->Marker()), std::string::npos);
    FGateway->Stop();
  }
}

TEST_F(FrontsTest, ATargetGivenByNameIsReached) {
  StartGateway({{ProxyKind::SOCKS5, gMicrosocks->HostPort()}});
  Fd fd = ConnectFront();
  ASSERT_TRUE(SendAll(fd.Get(), "\x05\x01\x00"s));
  std::string in;
  ASSERT_TRUE(RecvAtLeast(fd.Get(), in, 2));
  EXPECT_EQ(in, "\x05\x00"s);
  const std::string name = "localhost";
  const std::uint16_t port = gWeb->Port();
  std::string request = "\x05\x01\x00\x03"s + static_cast<char>(name.size()) + name;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  ASSERT_TRUE(SendAll(fd.Get(), request));
  in.clear();
  ASSERT_TRUE(RecvAtLeast(fd.Get(), in, 10));
  EXPECT_EQ(in.substr(0, 2), "\x05\x00"s);
  in.erase(0, 10);
  ASSERT_TRUE(SendAll(fd.Get(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(RecvToClose(fd.Get(), in, 10000));
  EXPECT_NE(in.find(gWeb->Marker()), std::string::npos);
}

TEST_F(FrontsTest, DeadUpstreamsAreFailedOverAndLeaveTheRotation) {
  const RefusingPort dead1;
  const RefusingPort dead2;
  // Listed without the credentials it asks for: it answers CONNECT 407.
  TinyproxyOptions locked;
  locked.connectPorts = {gWeb->Port()};
  locked.user = "someone";
  locked.pass = "secret";
  TinyproxyServer tinyproxy(locked);
  // Enough tries to reach the one good upstream from wherever the
  // rotation stands.
  TGatewayOptions options;
  options.Retries = 3;
  StartGateway({{ProxyKind::SOCKS5, dead1.HostPort()},
                {ProxyKind::HTTP, dead2.HostPort()},
                {ProxyKind::HTTP, tinyproxy.HostPort()},
                {ProxyKind::SOCKS5, gMicrosocks->HostPort()}},
               options);
  for (int i = 0; i < 12; ++i) {
    const auto body = Curl("-x " + (i % 2 == 0 ? Proxy() : HttpProxy()) + " " + gWeb->PageUrl());
    ASSERT_TRUE(body.has_value()) << "request " << i;
    EXPECT_NE(body->find(gWeb->Marker()), std::string::npos);
  }
  const auto pool = FGateway->Pool();
  EXPECT_GT(pool->Health[0]->DownUntilMs.load(), 0);
  EXPECT_GT(pool->Health[1]->DownUntilMs.load(), 0);
  EXPECT_GT(pool->Health[2]->DownUntilMs.load(), 0);
  EXPECT_EQ(pool->Health[3]->DownUntilMs.load(), 0);
}

TEST_F(FrontsTest, AnUpstreamKilledMidRunFailsNoNewRequest) {
  MicrosocksServer doomed;
  StartGateway(
      {{ProxyKind::SOCKS5, doomed.HostPort()}, {ProxyKind::SOCKS5, gMicrosocks->HostPort()}});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Curl("-x " + Proxy() + " " + gWeb->PageUrl()));
  doomed.Stop();
  for (int i = 0; i < 6; ++i) {
    const auto body = Curl("-x " + Proxy() + " " + gWeb->PageUrl());
    ASSERT_TRUE(body.has_value()) << "request " << i << " after the kill";
    EXPECT_NE(body->find(gWeb->Marker()), std::string::npos);
  }
}

TEST_F(FrontsTest, WithEveryUpstreamDeadTheClientHearsRefused) {
  const RefusingPort dead1;
  const RefusingPort dead2;
  TGatewayOptions options;
  options.Retries = 1;
  StartGateway({{ProxyKind::SOCKS5, dead1.HostPort()}, {ProxyKind::SOCKS4, dead2.HostPort()}},
               options);
  Fd fd = ConnectFront();
  ASSERT_TRUE(SendAll(fd.Get(), "\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s));
  std::string in;
  ASSERT_TRUE(RecvToClose(fd.Get(), in, 20000));
  EXPECT_EQ(in, "\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s);
}

TEST_F(FrontsTest, AuthenticationIsRefusedAndAccepted) {
  TGatewayOptions options;
  options.AuthUser = "amy";
  options.AuthPassword = "pa55";
  StartGateway({{ProxyKind::SOCKS5, gMicrosocks->HostPort()}}, options);
  const auto good = Curl("-x " + Proxy("amy:pa55@") + " " + gWeb->PageUrl());
  ASSERT_TRUE(good.has_value());
  EXPECT_NE(good->find(gWeb->Marker()), std::string::npos);
  EXPECT_FALSE(Curl("-x " + Proxy("amy:wrong@") + " " + gWeb->PageUrl()));
  EXPECT_FALSE(Curl("-x " + Proxy() + " " + gWeb->PageUrl()));

  // The wire: no method without credentials, status 1 for wrong ones.
  {
    Fd fd = ConnectFront();
    ASSERT_TRUE(SendAll(fd.Get(), "\x05\x01\x00"s));
    std::string in;
    ASSERT_TRUE(RecvToClose(fd.Get(), in));
    EXPECT_EQ(in, "\x05\xff"s);
  }
  {
    Fd fd = ConnectFront();
    ASSERT_TRUE(SendAll(fd.Get(),
                        "\x05\x01\x02\x01\x03"
                        "amy\x04"
                        "pa5x"s));
    std::string in;
    ASSERT_TRUE(RecvToClose(fd.Get(), in));
    EXPECT_EQ(in, "\x05\x02\x01\x01"s);
  }
}

TEST_F(FrontsTest, WhatTheFrontDoesNotServeIsRefusedAndClosed) {
  StartGateway({{ProxyKind::SOCKS5, gMicrosocks->HostPort()}});
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Answer;
  };
  const Case cases[] = {
      {"bind", "\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s,
       "\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"udp associate", "\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s,
       "\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"unknown address type", "\x05\x01\x00\x05\x01\x00\x07\x00\x00"s,
       "\x05\x00\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"s, ""},
      {"SOCKS4", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, ""},
      {"no method", "\x05\x00"s, ""},
  };
  for (const Case& c : cases) {
    Fd fd = ConnectFront();
    ASSERT_TRUE(SendAll(fd.Get(), c.Bytes)) << c.Name;
    std::string in;
    EXPECT_TRUE(RecvToClose(fd.Get(), in)) << c.Name;
    EXPECT_EQ(in, c.Answer) << c.Name;
  }
}

// The body wget fetched through the HTTP front, or nullopt when it failed.
std::optional<std::string> Wget(const std::string& proxy, const std::string& args) {
  static const std::string wget = FindProgram("wget");
  const std::string command = "http_proxy=" + proxy + " https_proxy=" + proxy + " " + wget +
                              " -q -O - --tries=1 --timeout=20 " + args + " 2>/dev/null";
  return CommandOutput(command);
}

TEST_F(FrontsTest, WgetFetchesThroughTheHttpFront) {
  StartGateway({{ProxyKind::SOCKS5, gMicrosocks->HostPort()}});
  const auto plain = Wget(HttpProxy(), gWeb->PageUrl());
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find(gWeb->Marker()), std::string::npos);
  const auto chunked = Wget(HttpProxy(), gWeb->ChunkedUrl());
  ASSERT_TRUE(chunked.has_value());
  EXPECT_NE(chunked->find(gWeb->Marker()), std::string::npos);
  const auto secure = Wget(HttpProxy(), "--ca-certificate=" + gPki->CaFile() + " " + gTls->Url());
  ASSERT_TRUE(secure.has_value());
  EXPECT_NE(secure->find(gTls->Marker()), std::string::npos);
}

TEST_F(FrontsTest, ARequestBodyReachesTheTarget) {
  // nginx answers a POST to a static page with 405: the status shows the
  // request, body and all, reached it and its answer came back whole.
  StartGateway({{ProxyKind::HTTP, gTinyproxy->HostPort()}});
  Fd fd = ConnectFront(true);
  const std::string request = "POST http://" + gWeb->HostPort() +
                              "/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "4\r\nbody\r\n0\r\n\r\n";
  ASSERT_TRUE(SendAll(fd.Get(), request));
  std::string in;
  ASSERT_TRUE(RecvToClose(fd.Get(), in, 20000));
  EXPECT_EQ(in.rfind("HTTP/1.1 405", 0), 0u) << in;
}

TEST_F(FrontsTest, AnHttpUpstreamGetsARequestItselfWithItsCredentials) {
  // CONNECT reaches no port of the web server here: only a request in
  // absolute form, sent to the upstream as it is, comes through.
  TinyproxyOptions noTunnel;
  noTunnel.connectPorts = {1};
  noTunnel.user = "up";
  noTunnel.pass = "stream";
  TinyproxyServer tinyproxy(noTunnel);
  StartGateway({{ProxyKind::HTTP, "up:stream@" + tinyproxy.HostPort()}});
  const auto body = Curl("-x " + HttpProxy() + " " + gWeb->PageUrl());
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find(gWeb->Marker()), std::string::npos);
}

TEST_F(FrontsTest, HttpAuthenticationIsRefusedAndAccepted) {
  TGatewayOptions options;
  options.AuthUser = "amy";
  options.AuthPassword = "pa55";
  StartGateway({{ProxyKind::SOCKS5, gMicrosocks->HostPort()}}, options);
  const auto good = Curl("-x " + HttpProxy("amy:pa55@") + " " + gWeb->PageUrl());
  ASSERT_TRUE(good.has_value());
  EXPECT_NE(good->find(gWeb->Marker()), std::string::npos);
  const auto tunnel =
      Curl("--cacert " + gPki->CaFile() + " -x " + HttpProxy("amy:pa55@") + " " + gTls->Url());
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_NE(tunnel->find(gTls->Marker()), std::string::npos);
  for (const std::string& credentials : {"amy:wrong@"s, ""s}) {
    const auto status =
        Curl("-o /dev/null -w '%{http_code}' -x " + HttpProxy(credentials) + " " + gWeb->PageUrl());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, "407") << credentials;
  }
}

TEST_F(FrontsTest, WhatTheHttpFrontCannotReadIsRefusedAndClosed) {
  StartGateway({{ProxyKind::SOCKS5, gMicrosocks->HostPort()}});
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Status;
  };
  const Case cases[] = {
      {"a SOCKS5 greeting", "\x05\x01\x00"s, "400"},
      {"an origin-form request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"s, "400"},
      {"a head over the cap",
       "GET http://a.test/ HTTP/1.1\r\nX: "s + std::string(kGatewayHeadCap + 10, 'a'), "431"},
  };
  for (const Case& c : cases) {
    Fd fd = ConnectFront(true);
    SendAll(fd.Get(), c.Bytes);
    // The refusal may come while the client still sends; the front reads
    // on until the client has said all of it.
    ::shutdown(fd.Get(), SHUT_WR);
    std::string in;
    EXPECT_TRUE(RecvToClose(fd.Get(), in)) << c.Name;
    EXPECT_EQ(in.rfind("HTTP/1.1 " + c.Status + " ", 0), 0u) << c.Name << ": " << in;
  }
}

TEST_F(FrontsTest, WithEveryUpstreamDeadTheHttpClientHearsBadGateway) {
  const RefusingPort dead;
  StartGateway({{ProxyKind::HTTP, dead.HostPort()}});
  const auto status =
      Curl("-o /dev/null -w '%{http_code}' -x " + HttpProxy() + " " + gWeb->PageUrl());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "502");
}

}  // namespace
}  // namespace zentrelix::test
