// The lab is the peer every network test trusts, so each role is checked
// here with plain sockets, byte by byte, against what it claims to be.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/childprocess.h"
#include "support/lab.h"
#include "support/loopback.h"
#include "support/suiteshared.h"
#include "support/wait.h"

namespace zentrelix::test {
namespace {

using namespace std::chrono_literals;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

std::string PortBytes(std::uint16_t port) { return Bytes({port >> 8, port & 0xFF}); }

std::string Ipv4Bytes(const std::string& ip) {
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

Fd Open(const LabEndpoint& ep) {
  Fd fd;
  EXPECT_EQ(ConnectTcp(ep.ip, ep.port, 2000, fd), ConnectResult::Connected)
      << ep.role << " " << ep.HostPort();
  return fd;
}

std::string GetRequest(const LabEndpoint& site, const std::string& target,
                       const char* version = "HTTP/1.1", const std::string& extra = {}) {
  return std::string("GET ") + target + " " + version + "\r\nHost: " + site.HostPort() + "\r\n" +
         extra + "\r\n";
}

class LabRoles : public LabSuite<LabRoles> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    return std::make_unique<Lab>(LabOptions{.site = 1,
                                            .socks5 = 1,
                                            .socks5auth = 1,
                                            .socks4 = 1,
                                            .http = 1,
                                            .httpauth = 1,
                                            .refuse = 1,
                                            .silent = 1,
                                            .syndrop = 1,
                                            .badshake = 1,
                                            .slow = 1,
                                            .maxSeconds = 300,
                                            .slowMs = 5});
  }

 protected:
  const Lab& lab() const { return TheLab(); }
  const LabEndpoint& site() const { return TheLab().Endpoint("site"); }

  // SOCKS5 greeting with no authentication, then CONNECT to the site.
  void Socks5ToSite(int fd) {
    ASSERT_TRUE(SendAll(fd, Bytes({5, 1, 0})));
    std::string reply;
    ASSERT_TRUE(RecvAtLeast(fd, reply, 2));
    ASSERT_EQ(reply, Bytes({5, 0}));
    ASSERT_TRUE(SendAll(fd, Bytes({5, 1, 0, 1}) + Ipv4Bytes(site().ip) + PortBytes(site().port)));
    reply.clear();
    ASSERT_TRUE(RecvAtLeast(fd, reply, 10));
    EXPECT_EQ(reply.substr(0, 4), Bytes({5, 0, 0, 1}));
  }

  void ExpectMarkerPage(int fd) {
    ASSERT_TRUE(SendAll(fd, GetRequest(site(), "/")));
    std::string page;
    EXPECT_TRUE(RecvUntil(fd, page, lab().Marker()));
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  }
};

TEST_F(LabRoles, EndpointMapListsEveryRoleOnLoopback) {
  for (const char* role : {"site", "socks5", "socks5auth", "socks4", "http", "httpauth", "refuse",
                           "silent", "syndrop", "badshake", "slow"}) {
    auto eps = lab().Endpoints(role);
    ASSERT_EQ(eps.size(), 1u) << role;
    EXPECT_EQ(eps[0].ip, "127.0.0.1");
    EXPECT_NE(eps[0].port, 0);
  }
  EXPECT_THROW(lab().Endpoint("socks5", 1), std::out_of_range);
}

TEST_F(LabRoles, SiteKeepsHttp11ConnectionsAliveAndAnswersPipelinedRequests) {
  Fd fd = Open(site());
  ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), "/") + GetRequest(site(), "/")));
  std::string first;
  ASSERT_TRUE(RecvUntil(fd.Get(), first, "</html>\n", 3000));
  std::size_t end = first.find("</html>\n") + 8;
  std::string second = first.substr(end);
  first.resize(end);
  EXPECT_NE(first.find(lab().Marker()), std::string::npos);
  EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos);
  EXPECT_TRUE(RecvUntil(fd.Get(), second, lab().Marker(), 3000))
      << "no answer to the pipelined request";
  // A third request on the same connection still works.
  ExpectMarkerPage(fd.Get());
}

TEST_F(LabRoles, SiteClosesAnHttp10ConnectionWithoutKeepAlive) {
  Fd fd = Open(site());
  ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), "/", "HTTP/1.0")));
  std::string reply;
  ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(reply.find(lab().Marker()), std::string::npos);
}

TEST_F(LabRoles, SiteAnswersChunkedCloseDelimitedHeadAndNotFound) {
  {
    Fd fd = Open(site());
    ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), "/chunked")));
    std::string reply;
    ASSERT_TRUE(RecvUntil(fd.Get(), reply, "\r\n0\r\n\r\n"));
    EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
    // The marker may be split across the two chunks; the chunk data joined
    // must hold it.
    std::size_t at = reply.find("\r\n\r\n") + 4;
    std::string body;
    for (int chunks = 0; chunks < 8; ++chunks) {
      std::size_t eol = reply.find("\r\n", at);
      std::size_t size = 0;
      std::from_chars(reply.data() + at, reply.data() + eol, size, 16);
      if (size == 0) break;
      body += reply.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    EXPECT_NE(body.find(lab().Marker()), std::string::npos) << body;
  }
  {
    Fd fd = Open(site());
    ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), "/close")));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
    EXPECT_NE(reply.find(lab().Marker()), std::string::npos);
  }
  {
    Fd fd = Open(site());
    ASSERT_TRUE(SendAll(fd.Get(), "HEAD / HTTP/1.0\r\n\r\n"));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_NE(reply.find("Content-Length: "), std::string::npos);
    EXPECT_EQ(reply.find(lab().Marker()), std::string::npos);
  }
  {
    Fd fd = Open(site());
    ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), "/elsewhere", "HTTP/1.0")));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 ", 0), 0u);
    EXPECT_EQ(reply.find(lab().Marker()), std::string::npos);
  }
}

TEST_F(LabRoles, Socks5ReachesTheSiteByAddressAndByName) {
  {
    Fd fd = Open(lab().Endpoint("socks5"));
    Socks5ToSite(fd.Get());
    ExpectMarkerPage(fd.Get());
  }
  {
    Fd fd = Open(lab().Endpoint("socks5"));
    ASSERT_TRUE(SendAll(fd.Get(), Bytes({5, 1, 0})));
    std::string reply;
    ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 2));
    ASSERT_TRUE(SendAll(fd.Get(), Bytes({5, 1, 0, 3, 9}) + "localhost" + PortBytes(site().port)));
    reply.clear();
    ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 10));
    EXPECT_EQ(reply.substr(0, 2), Bytes({5, 0}));
    ExpectMarkerPage(fd.Get());
  }
}

TEST_F(LabRoles, Socks5RefusesTargetsOutsideLoopbackAndClosedPorts) {
  struct Case {
    const char* name;
    std::string request;
    int code;
  } cases[] = {
      {"private address", Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), 2},
      {"a name that would need the resolver",
       Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({0, 80}), 2},
      {"closed loopback port",
       Bytes({5, 1, 0, 1}) + Ipv4Bytes("127.0.0.1") + PortBytes(lab().Endpoint("refuse").port), 5},
      {"BIND command", Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = Open(lab().Endpoint("socks5"));
    ASSERT_TRUE(SendAll(fd.Get(), Bytes({5, 1, 0}) + c.request));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    ASSERT_EQ(reply.size(), 12u);
    EXPECT_EQ(static_cast<int>(reply[3]), c.code);
  }
}

TEST_F(LabRoles, Socks5WithAuthorizationChecksUserAndPassword) {
  const auto& ep = lab().Endpoint("socks5auth");
  const auto& opts = lab().Options();
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), Bytes({5, 1, 0})));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_EQ(reply, Bytes({5, 0xFF})) << "no acceptable method without user name/password";
  }
  auto login = [&](const std::string& pass) {
    Fd fd = Open(ep);
    std::string auth = Bytes({1, static_cast<int>(opts.authUser.size())}) + opts.authUser +
                       Bytes({static_cast<int>(pass.size())}) + pass;
    EXPECT_TRUE(SendAll(fd.Get(), Bytes({5, 2, 2, 0}) + auth));
    return fd;
  };
  {
    Fd fd = login("wrong");
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_EQ(reply, Bytes({5, 2, 1, 1}));
  }
  {
    Fd fd = login(opts.authPass);
    std::string reply;
    ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 4));
    EXPECT_EQ(reply, Bytes({5, 2, 1, 0}));
    ASSERT_TRUE(
        SendAll(fd.Get(), Bytes({5, 1, 0, 1}) + Ipv4Bytes(site().ip) + PortBytes(site().port)));
    reply.clear();
    ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 10));
    EXPECT_EQ(reply[1], 0);
    ExpectMarkerPage(fd.Get());
  }
}

TEST_F(LabRoles, Socks4And4aReachTheSiteAndRejectOtherTargets) {
  const auto& ep = lab().Endpoint("socks4");
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), Bytes({4, 1}) + PortBytes(site().port) + Ipv4Bytes(site().ip) +
                                      "id" + Bytes({0})));
    std::string reply;
    ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 8));
    EXPECT_EQ(reply.substr(0, 2), Bytes({0, 0x5A}));
    ExpectMarkerPage(fd.Get());
  }
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), Bytes({4, 1}) + PortBytes(site().port) + Bytes({0, 0, 0, 1, 0}) +
                                      "localhost" + Bytes({0})));
    std::string reply;
    ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 8));
    EXPECT_EQ(reply.substr(0, 2), Bytes({0, 0x5A}));
    ExpectMarkerPage(fd.Get());
  }
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), Bytes({4, 1, 0, 80, 192, 168, 1, 1, 0})));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_EQ(reply, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(LabRoles, HttpProxyForwardsAbsoluteUrlsAndTunnels) {
  const auto& ep = lab().Endpoint("http");
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), "http://" + site().HostPort() + "/",
                                             "HTTP/1.1", "Proxy-Connection: keep-alive\r\n")));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Proxy-Connection: close\r\n"), std::string::npos);
    EXPECT_NE(reply.find(lab().Marker()), std::string::npos);
  }
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), "CONNECT " + site().HostPort() + " HTTP/1.0\r\n\r\n"));
    std::string reply;
    ASSERT_TRUE(RecvUntil(fd.Get(), reply, "\r\n\r\n"));
    EXPECT_EQ(reply, "HTTP/1.0 200 Connection established\r\n\r\n");
    ExpectMarkerPage(fd.Get());
    ExpectMarkerPage(fd.Get());  // the tunnel carries the site's keep-alive
  }
  for (const std::string& request : {std::string("CONNECT 10.0.0.1:80 HTTP/1.0\r\n\r\n"),
                                     std::string("GET http://192.0.2.1/ HTTP/1.0\r\n\r\n")}) {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), request));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_EQ(reply.rfind("HTTP/1.0 403 ", 0), 0u) << request;
  }
}

TEST_F(LabRoles, HttpProxyWithAuthorizationAnswers407UntilCredentialsMatch) {
  const auto& ep = lab().Endpoint("httpauth");
  std::string url = "http://" + site().HostPort() + "/";
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), url, "HTTP/1.0",
                                             "Proxy-Authorization: Basic Zm9vOmJhcg==\r\n")));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_EQ(reply.rfind("HTTP/1.0 407 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("Proxy-Authenticate: Basic"), std::string::npos);
  }
  {
    Fd fd = Open(ep);
    // labuser:labpass
    ASSERT_TRUE(
        SendAll(fd.Get(), GetRequest(site(), url, "HTTP/1.0",
                                     "Proxy-Authorization: Basic bGFidXNlcjpsYWJwYXNz\r\n")));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_NE(reply.find(lab().Marker()), std::string::npos) << reply;
  }
}

TEST_F(LabRoles, RefusePortResetsEveryConnect) {
  Fd fd;
  EXPECT_EQ(ConnectTcp("127.0.0.1", lab().Endpoint("refuse").port, 2000, fd),
            ConnectResult::Refused);
}

TEST_F(LabRoles, SilentAcceptsAndNeverSpeaks) {
  Fd fd = Open(lab().Endpoint("silent"));
  ASSERT_TRUE(SendAll(fd.Get(), Bytes({5, 1, 0})));
  EXPECT_TRUE(StaysSilent(fd.Get(), 1000));
}

TEST_F(LabRoles, SyndropConnectDoesNotCompleteWithinASecond) {
  Fd fd;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectTcp("127.0.0.1", lab().Endpoint("syndrop").port, 1000, fd),
            ConnectResult::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms)
      << "the connect failed early instead of hanging";
}

TEST_F(LabRoles, BadshakeBreaksEachProtocol) {
  const auto& ep = lab().Endpoint("badshake");
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), Bytes({5, 1, 0})));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_NE(reply[0], 5) << "SOCKS5 greeting must come back with a wrong version";
  }
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0})));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_NE(reply[0], 0) << "SOCKS4 reply must carry a wrong version byte";
  }
  {
    Fd fd = Open(ep);
    ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), "http://" + site().HostPort() + "/")));
    std::string reply;
    ASSERT_TRUE(RecvToClose(fd.Get(), reply, 3000));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(reply.find(lab().Marker()), std::string::npos);
  }
}

TEST_F(LabRoles, SlowAnswersCorrectlyButByteByByte) {
  Fd fd = Open(lab().Endpoint("slow"));
  Socks5ToSite(fd.Get());
  ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), "/")));
  // At one byte per 5 ms, the bytes of the answer up to the marker (well
  // over a hundred) cannot have come sooner than 5 ms each after the first
  // (a busy machine only makes them later).
  std::string all;
  ASSERT_TRUE(RecvAtLeast(fd.Get(), all, 1, 20000));
  const auto first = std::chrono::steady_clock::now();
  EXPECT_TRUE(RecvUntil(fd.Get(), all, lab().Marker(), 20000));
  const auto took = std::chrono::steady_clock::now() - first;
  ASSERT_GT(all.size(), 100u);
  const auto least = std::chrono::milliseconds(static_cast<long>(all.size() - 1) * 5 * 9 / 10);
  EXPECT_GE(took, least) << all.size() << " bytes";
  EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(LabRoles, HundredsOfRelaysStandAtOnce) {
  // All connections are opened and driven step by step together, so the
  // lab holds every one of them (and its upstream) at the same moment.
  constexpr int kClients = 400;
  std::vector<Fd> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(Open(lab().Endpoint("socks5")));
  for (auto& fd : fds) ASSERT_TRUE(SendAll(fd.Get(), Bytes({5, 1, 0})));
  for (auto& fd : fds) {
    std::string reply;
    ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 2));
  }
  for (auto& fd : fds)
    ASSERT_TRUE(
        SendAll(fd.Get(), Bytes({5, 1, 0, 1}) + Ipv4Bytes(site().ip) + PortBytes(site().port)));
  for (auto& fd : fds) {
    std::string reply;
    ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 10));
    ASSERT_EQ(reply[1], 0);
  }
  for (auto& fd : fds) ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site(), "/")));
  int good = 0;
  for (auto& fd : fds) {
    std::string page;
    if (RecvUntil(fd.Get(), page, lab().Marker())) ++good;
  }
  EXPECT_EQ(good, kClients);
}

// Connections spread over the lab's loops are each answered: a loop that
// never ran would leave its share accepted by the system and unanswered.
TEST(LabLoops, EveryLoopAnswersItsShareOfTheConnections) {
  Lab lab(LabOptions{.site = 1, .loops = 4});
  const LabEndpoint site = lab.Endpoint("site");
  constexpr int kClients = 64;
  std::vector<Fd> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(Open(site));
  for (auto& fd : fds) ASSERT_TRUE(SendAll(fd.Get(), GetRequest(site, "/")));
  int answered = 0;
  for (auto& fd : fds) {
    std::string page;
    if (RecvUntil(fd.Get(), page, lab.Marker())) ++answered;
  }
  EXPECT_EQ(answered, kClients);
}

// The threads of another process that bear `name`.
int ThreadsNamed(pid_t pid, const std::string& name) {
  int count = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) ++count;
  }
  return count;
}

// The lab must never outlive its owner or its time limit.
class LabLifetime : public ::testing::Test {
 protected:
  void StartLab(std::vector<std::string> extra) {
    std::vector<std::string> argv{LabProgramPath(), "--site", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildOptions o;
    o.stdinPipe = true;
    o.stdoutPipe = true;
    child.Start(argv, o);
    std::string line;
    bool ready = false;
    for (int i = 0; i < 4 && !ready; ++i)
      ready = child.ReadLine(line, std::chrono::steady_clock::now() + 10s) && line == "ready";
    ASSERT_TRUE(ready);
  }
  // Left running, the lab would stay for its ten minutes.
  bool Exits() {
    return WaitUntil([this] { return !child.Running(); });
  }
  ChildProcess child;
};

TEST_F(LabLifetime, EndsWhenItsStdinCloses) {
  StartLab({});
  ASSERT_TRUE(child.Running());
  child.CloseStdin();
  EXPECT_TRUE(Exits());
}

TEST_F(LabLifetime, RunsTheLoopsAskedForAndEndsThemAllWithItsStdin) {
  StartLab({"--loops", "3"});
  EXPECT_EQ(ThreadsNamed(child.Pid(), "lab-loop"), 2) << "the loops after the first";
  child.CloseStdin();
  EXPECT_TRUE(Exits());
}

TEST_F(LabLifetime, EndsAtItsTimeLimit) {
  StartLab({"--max-seconds", "1"});
  EXPECT_TRUE(Exits());
}

TEST_F(LabLifetime, EndsOnSigterm) {
  StartLab({});
  ::kill(child.Pid(), SIGTERM);
  EXPECT_TRUE(Exits());
  EXPECT_TRUE(WIFEXITED(child.ExitStatus()) && WEXITSTATUS(child.ExitStatus()) == 0);
}

}  // namespace
}  // namespace zentrelix::test
