#include "net/socket/openssl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/deadline.h"
#include "net/socket/sockerrors.h"
#include "net/socket/tcpblocksocket.h"
#include "support/scriptserver.h"
#include "support/testpki.h"
#include "support/tlspeer.h"
#include "support/wait.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;
using zentrelix::test::TestPki;
using zentrelix::test::TlsFiles;
using zentrelix::test::TlsPeer;

constexpr const char* kAnswer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";

class TlsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FPki = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { FPki.reset(); }
  static const TestPki& Pki() { return *FPki; }

 private:
  static std::unique_ptr<TestPki> FPki;
};

std::unique_ptr<TestPki> TlsClient::FPki;

// What the server's side saw of one connection.
struct Seen {
  std::mutex lock;
  bool handshake = false;
  std::string serverName;
  std::string request;
};

// A TLS server presenting `files`: answers one request with kAnswer.
ScriptServer::Script ServeOnce(const TlsFiles& files, Seen& seen) {
  return [&files, &seen](ScriptPeer& peer) {
    TlsPeer tls(peer, files);
    const bool done = tls.Handshake();
    {
      std::lock_guard<std::mutex> guard(seen.lock);
      seen.handshake = done;
      seen.serverName = tls.ServerName();
    }
    if (!done) return;
    const std::string request = tls.ReadHead();
    {
      std::lock_guard<std::mutex> guard(seen.lock);
      seen.request = request;
    }
    tls.Send(kAnswer);
    tls.WaitCloseNotify();
  };
}

// Sends a request and reads the answer's status line and body through the
// block socket's line reader and buffer reads.
void Fetch(TTCPBlockSocket& socket, std::string& status, std::string& body) {
  socket.SendString("GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
  status = socket.RecvString(5000);
  while (!socket.RecvString(5000).empty()) {
  }
  body = socket.RecvBufferStr(5, 5000);
}

struct VerifyCase {
  const char* name;
  const TlsFiles& (TestPki::*files)() const;
  const char* sniHost;  // "" the connected address, 127.0.0.1
  bool trustTestCa;
  bool verify;
  const char* failure;  // "" the fetch succeeds
  const char* serverName;
};

const VerifyCase kVerifyCases[] = {
    {"SignedForTheAddress", &TestPki::Server, "", true, true, "", ""},
    {"SignedForTheName", &TestPki::Server, "localhost", true, true, "", "localhost"},
    {"NameMismatch", &TestPki::OtherName, "localhost", true, true, "hostname mismatch",
     "localhost"},
    {"AddressMismatch", &TestPki::OtherName, "", true, true, "IP address mismatch", ""},
    // Only the alternative names count: no fallback to the common name, no
    // partial wildcard; a whole-label wildcard still matches.
    {"CommonNameOnly", &TestPki::SubjectOnly, "good.test", true, true, "hostname mismatch",
     "good.test"},
    {"PartialWildcard", &TestPki::Wildcards, "foo.pwild.test", true, true, "hostname mismatch",
     "foo.pwild.test"},
    {"WholeLabelWildcard", &TestPki::Wildcards, "foo.wild.test", true, true, "", "foo.wild.test"},
    {"Expired", &TestPki::Expired, "localhost", true, true, "certificate has expired", "localhost"},
    {"SelfSigned", &TestPki::SelfSigned, "", true, true, "self-signed certificate", ""},
    {"UnknownAuthority", &TestPki::Server, "", false, true, "unable to get local issuer", ""},
    {"SelfSignedUnverified", &TestPki::SelfSigned, "", false, false, "", ""},
    {"ExpiredUnverified", &TestPki::Expired, "localhost", false, false, "", "localhost"},
};

TEST_F(TlsClient, VerifiesTheCertificateAgainstTheServersName) {
  for (const VerifyCase& c : kVerifyCases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    ScriptServer server(ServeOnce((Pki().*c.files)(), seen));
    TTCPBlockSocket socket;
    socket.SSL()->SetVerifyCert(c.verify);
    if (c.trustTestCa) socket.SSL()->SetCertCAFile(Pki().CaFile());
    socket.SSL()->SetSNIHost(c.sniHost);
    socket.SetConnectionTimeout(5000);
    socket.Connect(server.Host(), server.PortText());
    ASSERT_EQ(socket.LastError(), 0);
    socket.SSLDoConnect();
    if (std::string(c.failure).empty()) {
      ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
      EXPECT_TRUE(socket.SSL()->SSLEnabled());
      std::string status, body;
      Fetch(socket, status, body);
      EXPECT_EQ(status, "HTTP/1.0 200 OK");
      EXPECT_EQ(body, "hello");
      // Unverified, the result is still told.
      if (c.verify) {
        EXPECT_EQ(socket.SSL()->GetVerifyCert(), 0);
      }
      socket.CloseSocket();
      server.Finish();
      std::lock_guard<std::mutex> guard(seen.lock);
      EXPECT_TRUE(seen.handshake);
      EXPECT_EQ(seen.request, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
    } else {
      EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
      EXPECT_THAT(socket.LastErrorDesc(), HasSubstr(c.failure));
      EXPECT_THAT(socket.LastErrorDesc(), HasSubstr("verify failed"));
      EXPECT_NE(socket.SSL()->GetVerifyCert(), 0);
      EXPECT_FALSE(socket.SSL()->SSLEnabled());
      socket.CloseSocket();
      server.Finish();
    }
    std::lock_guard<std::mutex> guard(seen.lock);
    // No server name goes out for an address.
    EXPECT_EQ(seen.serverName, c.serverName);
  }
}

TEST_F(TlsClient, TellsWhatTheLinkIs) {
  Seen seen;
  ScriptServer server(ServeOnce(Pki().Server(), seen));
  TTCPBlockSocket socket;
  socket.SSL()->SetCertCAFile(Pki().CaFile());
  socket.Connect(server.Host(), server.PortText());
  socket.SSLDoConnect();
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  EXPECT_EQ(socket.SSL()->GetSSLVersion(), "TLSv1.3");
  EXPECT_EQ(socket.SSL()->GetPeerName(), "server");
  EXPECT_THAT(socket.SSL()->GetPeerSubject(), HasSubstr("CN=server"));
  EXPECT_THAT(socket.SSL()->GetPeerIssuer(), HasSubstr("CN=Zentrelix Test CA"));
  EXPECT_EQ(socket.SSL()->GetPeerFingerprint().size(), 64u);
  EXPECT_FALSE(socket.SSL()->GetCipherName().empty());
  EXPECT_GE(socket.SSL()->GetCipherBits(), 128);
  socket.CloseSocket();
  EXPECT_FALSE(socket.SSL()->SSLEnabled());
  server.Finish();
}

// The line reader, exact-length reads and readiness work over the layer:
// a record that comes a byte at a time, and bytes already decrypted that
// the handle no longer shows.
TEST_F(TlsClient, LineReaderAndReadinessSeeDecryptedBytes) {
  std::atomic<bool> closeNotified{false};
  ScriptServer server([&](ScriptPeer& peer) {
    TlsPeer tls(peer, Pki().Server());
    if (!tls.Handshake()) return;
    if (tls.ReadUntil("lines\n").empty()) return;
    tls.Send("first\r\nsecond\r\n");
    if (tls.ReadUntil("trickle\n").empty()) return;
    peer.Trickle(tls.Seal("0123456789"), 1);
    if (tls.ReadUntil("held\n").empty()) return;
    tls.Send("abc");
    if (tls.ReadUntil("end\n").empty()) return;
    tls.CloseNotify();
    closeNotified.store(true);
    peer.WaitClosed();
  });
  TTCPBlockSocket socket;
  socket.SSL()->SetCertCAFile(Pki().CaFile());
  socket.Connect(server.Host(), server.PortText());
  socket.SSLDoConnect();
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();

  socket.SendString("lines\n");
  EXPECT_EQ(socket.RecvString(5000), "first");
  EXPECT_EQ(socket.RecvString(5000), "second");

  socket.SendString("trickle\n");
  EXPECT_EQ(socket.RecvBufferStr(10, 5000), "0123456789");
  EXPECT_EQ(socket.LastError(), 0);

  socket.SendString("held\n");
  char one = 0;
  ASSERT_TRUE(socket.CanRead(5000));
  ASSERT_EQ(socket.RecvBuffer(&one, 1), 1);
  EXPECT_EQ(one, 'a');
  // The rest of the record is decrypted already: nothing more on the handle.
  EXPECT_TRUE(socket.CanRead(0));
  EXPECT_EQ(socket.WaitingData(), 2);
  EXPECT_EQ(socket.RecvPacket(0), "bc");

  socket.SendString("end\n");
  ASSERT_TRUE(zentrelix::test::WaitUntil([&] { return closeNotified.load(); }));
  // The peer's close reads as a plain connection's close does.
  EXPECT_EQ(socket.RecvString(5000), "");
  EXPECT_EQ(socket.LastError(), WSAECONNRESET);
  socket.CloseSocket();
  server.Finish();
}

// A server that answers the client's hello with silence or by closing: the
// handshake ends within the socket's timeout, saying how it ended.
TEST_F(TlsClient, ServerStoppingMidHandshake) {
  struct Case {
    const char* name;
    bool close;
    std::int32_t error;
    const char* failure;
  };
  // Silence is a wait that ran out, reported as any other wait's timeout.
  for (const Case& c : {Case{"Silent", false, WSAETIMEDOUT, "TLS handshake timed out"},
                        Case{"Closes", true, WSASYSNOTREADY, "TLS handshake failed"}}) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&c](ScriptPeer& peer) {
      peer.Read(5);  // the head of the hello's record
      if (c.close) {
        peer.Close();
      } else {
        peer.WaitClosed();
      }
    });
    TTCPBlockSocket socket;
    socket.SetConnectionTimeout(300);
    socket.Connect(server.Host(), server.PortText());
    ASSERT_EQ(socket.LastError(), 0);
    socket.SSLDoConnect();
    EXPECT_EQ(socket.LastError(), c.error);
    EXPECT_THAT(socket.LastErrorDesc(), HasSubstr(c.failure));
    EXPECT_THAT(socket.LastErrorDesc(), Not(HasSubstr("not compiled")));
    socket.CloseSocket();
    // A handshake record: 0x16, then the version.
    EXPECT_EQ(server.Finish().substr(0, 2), "\x16\x03");
  }
}

// Abort() from another thread ends a handshake the server never answers,
// long before the socket's own limit.
TEST_F(TlsClient, AbortEndsAWaitingHandshake) {
  std::atomic<bool> helloSeen{false};
  ScriptServer server([&](ScriptPeer& peer) {
    peer.Read(5);
    helloSeen.store(true);
    peer.WaitClosed(30000);
  });
  TTCPBlockSocket socket;
  socket.SetConnectionTimeout(60000);
  socket.Connect(server.Host(), server.PortText());
  ASSERT_EQ(socket.LastError(), 0);
  std::thread aborter([&] {
    if (zentrelix::test::WaitUntil([&] { return helloSeen.load(); })) socket.Abort();
  });
  socket.SSLDoConnect();
  aborter.join();
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_THAT(socket.LastErrorDesc(), HasSubstr("aborted"));
  socket.CloseSocket();
  server.Finish();
}

// The socket's deadline ends a handshake the server never answers, long
// before the socket's own limit, as a wait that ran out.
TEST_F(TlsClient, DeadlineEndsAWaitingHandshake) {
  ScriptServer server([](ScriptPeer& peer) { peer.WaitClosed(30000); });
  TTCPBlockSocket socket;
  socket.SetConnectionTimeout(60000);
  socket.Connect(server.Host(), server.PortText());
  ASSERT_EQ(socket.LastError(), 0);
  socket.SetDeadline(TDeadline::In(300));
  const auto start = std::chrono::steady_clock::now();
  socket.SSLDoConnect();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(socket.LastError(), WSAETIMEDOUT);
  EXPECT_THAT(socket.LastErrorDesc(), HasSubstr("TLS handshake timed out"));
  EXPECT_LT(took, std::chrono::seconds(10));
  socket.CloseSocket();
  server.Finish();
}

TEST_F(TlsClient, StopFlagEndsTheHandshakeAtItsFirstWait) {
  ScriptServer server([](ScriptPeer& peer) { peer.WaitClosed(); });
  TTCPBlockSocket socket;
  socket.SetConnectionTimeout(60000);
  socket.Connect(server.Host(), server.PortText());
  ASSERT_EQ(socket.LastError(), 0);
  socket.SetStopFlag(true);
  socket.SSLDoConnect();
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_THAT(socket.LastErrorDesc(), HasSubstr("aborted"));
  socket.CloseSocket();
  server.Finish();
}

// Through an HTTP proxy's tunnel the certificate is checked against the
// host asked of the proxy, which also goes out as the server name; bytes
// the proxy sent after its answer are not taken for the server's.
TEST_F(TlsClient, ThroughATunnelTheTargetNameIsVerified) {
  Seen seen;
  const auto serve = ServeOnce(Pki().Server(), seen);
  ScriptServer proxy([&serve](ScriptPeer& peer) {
    if (peer.ReadHead().empty()) return;
    peer.Send("HTTP/1.0 200 Connection established\r\n\r\n");
    serve(peer);
  });
  TTCPBlockSocket socket;
  socket.SSL()->SetCertCAFile(Pki().CaFile());
  socket.SetHTTPTunnelIP(proxy.Host());
  socket.SetHTTPTunnelPort(proxy.PortText());
  socket.SetHTTPTunnelTimeout(5000);
  socket.Connect("localhost", "443");
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  socket.SSLDoConnect();
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  std::string status, body;
  Fetch(socket, status, body);
  EXPECT_EQ(status, "HTTP/1.0 200 OK");
  EXPECT_EQ(body, "hello");
  socket.CloseSocket();
  EXPECT_EQ(proxy.Finish(), "CONNECT localhost:443 HTTP/1.0\r\n\r\n");
  std::lock_guard<std::mutex> guard(seen.lock);
  EXPECT_EQ(seen.serverName, "localhost");
}

TEST_F(TlsClient, UnreadableCaFileFailsTheHandshakeSayingSo) {
  ScriptServer server([](ScriptPeer& peer) { peer.WaitClosed(); });
  TTCPBlockSocket socket;
  socket.SSL()->SetCertCAFile("/nonexistent/ca.pem");
  socket.Connect(server.Host(), server.PortText());
  socket.SSLDoConnect();
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_THAT(socket.LastErrorDesc(), HasSubstr("cannot load the CA file /nonexistent/ca.pem"));
  socket.CloseSocket();
  server.Finish();
}

}  // namespace
