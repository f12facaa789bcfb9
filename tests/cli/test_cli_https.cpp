// zentrelix-cli with an "https" test address: a TLS site (nginx with a
// certificate from a test authority made for the suite), fetched through
// real proxy servers (dante, microsocks, tinyproxy), the lab's proxies and
// an intercepting proxy of ours that presents a self-signed certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/clirunner.h"
#include "support/lab.h"
#include "support/realservers.h"
#include "support/scriptserver.h"
#include "support/suiteshared.h"
#include "support/tempdir.h"
#include "support/testpki.h"
#include "support/tlspeer.h"

namespace zentrelix::test {
namespace {

using testing::UnorderedElementsAreArray;

constexpr const char* kMarker = "ZentrelixMarker-OK";

// An HTTP proxy that intercepts TLS: it grants every CONNECT and then plays
// the server itself, with a certificate of its own for the host, serving
// the page the client asked for (marker included). Anything but a CONNECT
// is closed at once.
void Intercept(ScriptPeer& peer, const TestPki& pki) {
  const std::string head = peer.ReadHead();
  if (head.rfind("CONNECT ", 0) != 0) {
    peer.Close();
    return;
  }
  peer.Send("HTTP/1.0 200 Connection established\r\n\r\n");
  TlsPeer tls(peer, pki.SelfSigned());
  if (!tls.Handshake() || tls.ReadHead().empty()) return;
  const std::string body = std::string("<html><body>") + kMarker + "</body></html>";
  tls.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  tls.WaitCloseNotify();
}

TinyproxyOptions TunnelsTo(std::uint16_t port, std::string user = "", std::string pass = "") {
  TinyproxyOptions options;
  options.connectPorts = {port};
  options.user = std::move(user);
  options.pass = std::move(pass);
  return options;
}

struct HttpsWorld {
  TestPki pki;
  NginxTlsServer site{pki.Server().cert, pki.Server().key, kMarker};
  DanteServer dante;
  MicrosocksServer microsocks;
  TinyproxyServer tinyproxy{TunnelsTo(site.Port())};
  TinyproxyServer tinyproxyWithLogin{TunnelsTo(site.Port(), "zuser", "zpass")};
  Lab lab{LabOptions{.socks5 = 1,
                     .socks4 = 1,
                     .http = 1,
                     .refuse = 1,
                     .silent = 1,
                     .badshake = 1,
                     .maxSeconds = 300,
                     .marker = kMarker}};
  ScriptServer intercept{[this](ScriptPeer& peer) { Intercept(peer, pki); },
                         ScriptServerOptions{.concurrent = true}};
};

class CliHttpsTest : public SuiteShared<CliHttpsTest, HttpsWorld> {
 public:
  static std::unique_ptr<HttpsWorld> StartShared() { return std::make_unique<HttpsWorld>(); }

 protected:
  static HttpsWorld& World() { return Servers(); }
  static std::string LabLine(std::string_view role) {
    return World().lab.Endpoint(role).HostPort();
  }
  static std::string SiteUrl() { return World().site.Url("/"); }
  static std::vector<std::string> CheckArgs() {
    // A TLS handshake on a loaded machine may take a while: the limit is
    // generous, the bad proxies of these lists end sooner.
    return {"-q", "-T", "5000", "-t", "8", "-u", SiteUrl(), "-k", kMarker};
  }

  TempDir dir{"zentrelix-cli-https"};
};

TEST_F(CliHttpsTest, VerdictsInEveryMode) {
  const HttpsWorld& w = World();
  const std::string dante = w.dante.HostPort();
  const std::string microsocks = w.microsocks.HostPort();
  const std::string tinyproxy = w.tinyproxy.HostPort();
  const std::string intercept = w.intercept.HostPort();
  const std::string withLogin = w.tinyproxyWithLogin.HostPort();
  const std::string withCredentials = "zuser:zpass@" + withLogin;
  struct Case {
    const char* name;
    std::string proxy;
    const char* mode;
    std::vector<std::string> certArgs;
    std::vector<std::string> good;
  };
  const std::vector<std::string> testCa = {"--ca-file", w.pki.CaFile()};
  const Case cases[] = {
      {"DanteSocks5", dante, "socks5", testCa, {dante + " - socks5"}},
      {"DanteSocks4", dante, "socks4", testCa, {dante + " - socks4"}},
      {"MicrosocksSocks5", microsocks, "socks5", testCa, {microsocks + " - socks5"}},
      {"TinyproxyConnect", tinyproxy, "http", testCa, {tinyproxy + " - http"}},
      // The CONNECT carries the line's credentials; without them the proxy
      // refuses the tunnel.
      {"TinyproxyConnectWithCredentials",
       withCredentials,
       "http",
       testCa,
       {withCredentials + " - http"}},
      {"TinyproxyConnectWithoutCredentials", withLogin, "http", testCa, {}},
      {"LabSocks45", LabLine("socks4"), "socks45", testCa, {LabLine("socks4") + " - socks4"}},
      {"LabHttp", LabLine("http"), "http", testCa, {LabLine("http") + " - http"}},
      // The test authority is not in the system's trust store.
      {"UnknownAuthority", dante, "socks5", {}, {}},
      {"UnknownAuthorityInsecure", dante, "socks5", {"--insecure"}, {dante + " - socks5"}},
      // A proxy that intercepts TLS does not carry it.
      {"InterceptingProxy", intercept, "http", testCa, {}},
      {"InterceptingProxyInsecure", intercept, "http", {"--insecure"}, {intercept + " - http"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = dir.Write("list.txt", c.proxy + "\n");
    auto args = CheckArgs();
    args.insert(args.end(), {"-m", c.mode});
    args.insert(args.end(), c.certArgs.begin(), c.certArgs.end());
    args.push_back(list);
    const CliResult result = RunCli(dir, args);
    EXPECT_EQ(result.status, c.good.empty() ? 1 : 0) << result.err;
    EXPECT_THAT(result.out, UnorderedElementsAreArray(c.good));
  }
}

TEST_F(CliHttpsTest, FindsExactlyTheGoodProxiesOfAMixedList) {
  const HttpsWorld& w = World();
  const std::string list =
      dir.Write("list.txt", LabLine("refuse") + "\n" + LabLine("socks5") + "\n" +
                                w.intercept.HostPort() + "\n" + LabLine("silent") + "\n" +
                                w.dante.HostPort() + "\n" + LabLine("socks4") + "\n" +
                                w.microsocks.HostPort() + "\n" + LabLine("badshake") + "\n" +
                                w.tinyproxy.HostPort() + "\n" + LabLine("http") + "\n");
  const CliResult result = RunCli(dir, {"-q", "-m", "all", "-T", "5000", "-t", "8", "-u", SiteUrl(),
                                        "-k", kMarker, "--ca-file", w.pki.CaFile(), list});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, UnorderedElementsAreArray({
                              LabLine("socks5") + " - socks5",
                              LabLine("socks4") + " - socks4",
                              LabLine("http") + " - http",
                              w.dante.HostPort() + " - socks5",
                              w.dante.HostPort() + " - socks4",
                              w.microsocks.HostPort() + " - socks5",
                              w.tinyproxy.HostPort() + " - http",
                          }));
}

TEST_F(CliHttpsTest, SettingsFileGivesTheCertificateSettings) {
  const HttpsWorld& w = World();
  struct Case {
    const char* name;
    std::string check;  // the certificate lines of [check]
    std::string proxy;
    const char* mode;
    bool good;
  };
  const Case cases[] = {
      {"CaFile", "ca_file=" + w.pki.CaFile() + "\r\n", w.dante.HostPort(), "socks5", true},
      {"VerificationOn", "verify_cert=1\r\n", w.intercept.HostPort(), "http", false},
      {"VerificationOff", "verify_cert=0\r\n", w.intercept.HostPort(), "http", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ini = dir.Write(
        "z.ini", "[setup]\r\nthreads=2\r\ntimeout=5000\r\n[check]\r\ncite_url=" + SiteUrl() +
                     "\r\ncite_url_data=" + kMarker + "\r\n" + c.check);
    const std::string list = dir.Write("list.txt", c.proxy + "\n");
    const CliResult result = RunCli(dir, {"-q", "-m", c.mode, "-s", ini, list});
    EXPECT_EQ(result.status, c.good ? 0 : 1) << result.err;
    if (c.good) {
      EXPECT_THAT(result.out, testing::ElementsAre(c.proxy + " - " + c.mode));
    } else {
      EXPECT_TRUE(result.out.empty());
    }
  }
}

// A site that takes the connection and never answers the hello: every
// proxy is bad, and the run ends within its timeout per fetch.
TEST_F(CliHttpsTest, SiteStoppingMidHandshakeMakesNoProxyGood) {
  ScriptServer stalled([](ScriptPeer& peer) { peer.WaitClosed(); },
                       ScriptServerOptions{.concurrent = true});
  const HttpsWorld& w = World();
  const std::string list =
      dir.Write("list.txt",
                w.dante.HostPort() + "\n" + w.tinyproxy.HostPort() + "\n" + LabLine("http") + "\n");
  const CliResult result =
      RunCli(dir, {"-q", "-m", "all", "-T", "1000", "-t", "4", "-u",
                   "https://" + stalled.HostPort() + "/", "-k", kMarker, "--insecure", list});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(result.out.empty());
  // The fetches did reach the site: what stopped them was its silence.
  EXPECT_GE(stalled.Accepted(), 1);
}

}  // namespace
}  // namespace zentrelix::test
