// Exchanges over the socket's other roads: a SOCKS5 server, an HTTP proxy's
// CONNECT tunnel and the secure layer, here against fixtures that never
// speak TLS (the TLS client itself is tested in tests/socket).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/replies.h"
#include "net/http/httpclient.h"
#include "net/socket/sockerrors.h"
#include "net/socket/ssl.h"
#include "net/socket/tcpblocksocket.h"
#include "support/scriptserver.h"
#include "support/wait.h"

namespace {

using httptest::Reply;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;
using zentrelix::test::WaitUntil;

// The secure layer's failure: the stub's text in a build without TLS; with
// one, the handshake's own (the fixture answers it with plain bytes or not
// at all).
// The same when the fixture stays silent for longer than the client's
// Timeout: with TLS, the handshake's wait ran out.
void ExpectHandshakeTimedOut(TTCPBlockSocket& sock) {
#ifdef ZENTRELIX_WITH_OPENSSL
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_THAT(sock.LastErrorDesc(), testing::HasSubstr("TLS handshake timed out"));
#else
  EXPECT_EQ(sock.LastError(), WSASYSNOTREADY);
  EXPECT_EQ(sock.LastErrorDesc(), kNoSSLErrorText);
#endif
}

void ExpectSecureLayerFailure(TTCPBlockSocket& sock) {
  EXPECT_EQ(sock.LastError(), WSASYSNOTREADY);
#ifdef ZENTRELIX_WITH_OPENSSL
  EXPECT_THAT(sock.LastErrorDesc(), testing::HasSubstr("TLS handshake"));
#else
  EXPECT_EQ(sock.LastErrorDesc(), kNoSSLErrorText);
#endif
}

std::unique_ptr<THTTPClient> MakeClient() {
  auto client = std::make_unique<THTTPClient>();
  client->SetProtocol("1.1");
  client->SetTimeout(3000);
  return client;
}

// A SOCKS5 server that accepts without authentication, grants every CONNECT
// and then answers the HTTP requests on the same connection itself.
//
//   greeting  05 n methods...        -> 05 00
//   request   05 01 00 01 a.b.c.d pp -> 05 00 00 01 7f 00 00 01 00 00
ScriptServer::Script Socks5ThenHttp(int requests) {
  return [requests](ScriptPeer& conn) {
    const std::string greeting = conn.Read(2);
    if (greeting.size() != 2 || greeting[0] != 0x05) return;
    conn.Read(static_cast<unsigned char>(greeting[1]));
    conn.Send(std::string("\x05\x00", 2));
    const std::string request = conn.Read(4);
    if (request.size() != 4 || request[3] != 0x01) return;
    conn.Read(6);
    conn.Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
    for (int i = 0; i < requests; ++i) {
      if (conn.ReadHead().empty()) return;
      conn.Send(Reply(200, "OK", "socks " + std::to_string(i)));
    }
    conn.WaitClosed(1000);
  };
}

TEST(HttpRoads, FetchThroughSocks5) {
  ScriptServer socks(Socks5ThenHttp(1));
  auto client = MakeClient();
  client->Sock().SetSocksIP("127.0.0.1");
  client->Sock().SetSocksPort(socks.PortText());
  client->Sock().SetSocksType(TSocksType::ST_Socks5);
  ASSERT_TRUE(client->HTTPMethod("GET", "http://127.0.0.1:9/p")) << client->Sock().LastErrorDesc();
  EXPECT_EQ(client->Document().Bytes(), "socks 0");

  const std::string received = socks.Received(0);
  // The CONNECT names the address's host and port (9 = 00 09) ...
  EXPECT_EQ(received.find(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09", 10)), 3u);
  // ... and the request that follows is the plain direct form.
  EXPECT_NE(received.find("GET /p HTTP/1.1\r\nHost: 127.0.0.1:9\r\nKeep-Alive: 300\r\n"),
            std::string::npos);
}

TEST(HttpRoads, ChangingTheSocksServerWithoutClosingReusesTheConnection) {
  ScriptServer first(Socks5ThenHttp(2));
  ScriptServer second(Socks5ThenHttp(2));
  auto client = MakeClient();
  client->Sock().SetSocksIP("127.0.0.1");
  client->Sock().SetSocksPort(first.PortText());
  ASSERT_TRUE(client->HTTPMethod("GET", "http://127.0.0.1:9/"));

  client->Sock().SetSocksPort(second.PortText());
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", "http://127.0.0.1:9/"));
  EXPECT_EQ(client->Document().Bytes(), "socks 1");  // second answer of the first server
  EXPECT_EQ(second.Accepted(), 0);

  // Closing first is what makes the new server take part.
  client->Sock().CloseSocket();
  client->Headers().clear();
  ASSERT_TRUE(client->HTTPMethod("GET", "http://127.0.0.1:9/"));
  EXPECT_EQ(client->Document().Bytes(), "socks 0");
  EXPECT_EQ(second.Accepted(), 1);
}

TEST(HttpRoads, HttpsFailsInTheMissingSecureLayer) {
  // Closes on the head of the client's hello (or on the client's close,
  // when no hello comes), long before the client's Timeout.
  ScriptServer server([](ScriptPeer& conn) { conn.Read(5); });
  auto client = MakeClient();
  EXPECT_FALSE(client->HTTPMethod("GET", "https://127.0.0.1:" + server.PortText() + "/"));
  EXPECT_EQ(client->ResultCode(), 500);
  ExpectSecureLayerFailure(client->Sock());
  // The connection step failed: the head stays as built and was never sent.
  EXPECT_EQ(client->Headers().front(), "GET / HTTP/1.1");
  client->Sock().CloseSocket();
#ifdef ZENTRELIX_WITH_OPENSSL
  // Only the client's hello went out: a handshake record.
  EXPECT_EQ(server.Finish().substr(0, 2), "\x16\x03");
#else
  EXPECT_EQ(server.Finish(), "");
#endif
  EXPECT_EQ(server.Accepted(), 1);
}

#ifdef ZENTRELIX_WITH_OPENSSL
// A server that takes the connection and never answers the handshake: the
// fetch gives up after its Timeout with the timeout of any other wait, on
// every road. It runs on a thread of its own, so that a handshake that
// does not give up fails the test instead of holding it.
TEST(HttpRoads, HttpsServerSilentInTheHandshakeTimesOut) {
  constexpr std::int32_t kTimeoutMs = 1000;
  // Far above the Timeout and far below the secure layer's own limit.
  constexpr auto kGiveUpBound = std::chrono::milliseconds(10 * kTimeoutMs);
  struct Row {
    const char* name;
    bool throughProxy;
  };
  for (const Row& row : {Row{"Direct", false}, Row{"ThroughTunnel", true}}) {
    SCOPED_TRACE(row.name);
    // Stays silent until the client closes or the server is stopping.
    ScriptServer server([&row](ScriptPeer& conn) {
      if (row.throughProxy) {
        if (conn.ReadHead().empty()) return;
        conn.Send("HTTP/1.0 200 Connection established\r\n\r\n");
      }
      conn.WaitClosed(60000);
    });
    auto client = MakeClient();
    client->SetTimeout(kTimeoutMs);
    if (row.throughProxy) {
      client->SetProxyHost("127.0.0.1");
      client->SetProxyPort(server.PortText());
    }
    const std::string url = row.throughProxy ? "https://secure.invalid/"
                                             : "https://127.0.0.1:" + server.PortText() + "/";

    std::atomic<bool> returned{false};
    bool result = true;
    std::thread fetch([&] {
      result = client->HTTPMethod("GET", url);
      returned.store(true);
    });
    const bool inTime = WaitUntil([&] { return returned.load(); }, kGiveUpBound);
    // A fetch still waiting is cut off, so that the thread can be joined.
    if (!inTime) client->Sock().Abort();
    fetch.join();

    EXPECT_TRUE(inTime) << "the fetch had not returned after " << kGiveUpBound.count() << " ms";
    EXPECT_FALSE(result);
    EXPECT_EQ(client->ResultCode(), 500);
    ExpectHandshakeTimedOut(client->Sock());
    server.Finish();
    // The client's hello went out and was never answered.
    EXPECT_NE(server.Received(0).find("\x16\x03"), std::string::npos);
  }
}
#endif

TEST(HttpRoads, HttpsNeverReusesAPlainConnection) {
  // Same host and port, plain first: the kept connection must not carry
  // the "https" request in clear.
  // The second connection, which brings a TLS hello and no request head,
  // meets silence until the client gives up on it.
  ScriptServer server([](ScriptPeer& conn) {
    if (conn.ReadHead(60000).empty()) return;
    conn.Send(Reply(200, "OK", "plain"));
    if (!conn.ReadHead(1000).empty()) conn.Send(Reply(200, "OK", "sent in clear"));
    conn.WaitClosed(1000);
  });
  auto client = MakeClient();
  ASSERT_TRUE(client->HTTPMethod("GET", server.Url("/")));
  EXPECT_EQ(client->Document().Bytes(), "plain");
  client->Headers().clear();
  client->Document().Clear();
  EXPECT_FALSE(client->HTTPMethod("GET", "https://127.0.0.1:" + server.PortText() + "/"));
  EXPECT_EQ(client->ResultCode(), 500);
  ExpectHandshakeTimedOut(client->Sock());
  EXPECT_EQ(client->Document().Bytes(), "");
  const std::vector<std::string> received = server.AllReceived();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].find("GET ", 1), std::string::npos) << received[0];
}

TEST(HttpRoads, HttpsThroughProxyAsksForTheTunnelFirst) {
  ScriptServer proxy([](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send("HTTP/1.0 200 Connection established\r\n\r\n");
    conn.Read(5);
  });
  auto client = MakeClient();
  client->SetProxyHost("127.0.0.1");
  client->SetProxyPort(proxy.PortText());
  client->SetProxyUser("pu");
  client->SetProxyPass("pp");
  EXPECT_FALSE(client->HTTPMethod("GET", "https://secure.invalid/x"));
  EXPECT_EQ(client->ResultCode(), 500);
  ExpectSecureLayerFailure(client->Sock());
  const std::string received = proxy.Received(0);
  EXPECT_EQ(received.rfind("CONNECT secure.invalid:443 HTTP/1.0\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("Proxy-Authorization: Basic cHU6cHA=\r\n"), std::string::npos);
  // The HTTP request itself never travels in clear.
  EXPECT_EQ(received.find("GET "), std::string::npos);
}

// Every connection the client makes, on every road, sends without Nagle's
// wait: a request written whole goes out at once, not after the peer has
// acknowledged what went before. The HTTP request itself is one write.
TEST(HttpRoads, EveryRoadConnectsWithoutNaglesWaitAndSendsTheRequestInOneWrite) {
  ScriptServer site([](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(Reply(200, "OK", "site"));
    conn.WaitClosed(1000);
  });
  ScriptServer httpProxy([](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send(Reply(200, "OK", "proxy"));
    conn.WaitClosed(1000);
  });
  ScriptServer socks(Socks5ThenHttp(1));
  ScriptServer tunnel([](ScriptPeer& conn) {
    if (conn.ReadHead().empty()) return;
    conn.Send("HTTP/1.0 200 Connection established\r\n\r\n");
    conn.Close();
  });
  struct Road {
    const char* name;
    std::string url;
    std::string proxyPort;
    std::string socksPort;
    std::string requestStart;  // of the HTTP request, "" when it is encrypted
  };
  const Road roads[] = {
      {"Direct", site.Url("/d"), "", "", "GET /d HTTP/1.1\r\n"},
      {"HttpProxy", "http://127.0.0.1:9/p", httpProxy.PortText(), "",
       "GET http://127.0.0.1:9/p HTTP/1.1\r\n"},
      {"Socks5", "http://127.0.0.1:9/s", "", socks.PortText(), "GET /s HTTP/1.1\r\n"},
      {"ConnectTunnel", "https://secure.invalid/t", tunnel.PortText(), "", ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto client = MakeClient();
    client->SetProxyHost(road.proxyPort.empty() ? "" : "127.0.0.1");
    client->SetProxyPort(road.proxyPort);
    client->Sock().SetSocksIP(road.socksPort.empty() ? "" : "127.0.0.1");
    client->Sock().SetSocksPort(road.socksPort);
    std::vector<int> noDelay;
    client->Sock().SetOnCreateSocket([&noDelay](TBlockSocket* sock) {
      int value = 0;
      socklen_t len = sizeof(value);
      ::getsockopt(sock->Socket(), IPPROTO_TCP, TCP_NODELAY, &value, &len);
      noDelay.push_back(value);
    });
    std::vector<std::string> writes;
    client->Sock().SetOnMonitor(
        [&writes](TBlockSocket*, bool writing, const void* buffer, std::int32_t length) {
          if (writing) writes.emplace_back(static_cast<const char*>(buffer), length);
        });
    const bool fetched = client->HTTPMethod("GET", road.url);
    EXPECT_EQ(fetched, !road.requestStart.empty()) << client->Sock().LastErrorDesc();
    EXPECT_EQ(noDelay, std::vector<int>{1});
    if (!road.requestStart.empty()) {
      ASSERT_FALSE(writes.empty());
      const std::string& request = writes.back();
      EXPECT_EQ(request.rfind(road.requestStart, 0), 0u) << request;
      EXPECT_EQ(request.find("\r\n\r\n"), request.size() - 4) << request;
    }
    client->Sock().SetOnCreateSocket(nullptr);
    client->Sock().SetOnMonitor(nullptr);
  }
}

}  // namespace
