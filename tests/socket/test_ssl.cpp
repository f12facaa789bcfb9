/*
 * Tests the secure layer that a TTCPBlockSocket owns, first the stub TSSLNone by itself and then
 * the socket's hooks around a layer. The socket gets its layer from a factory passed to its
 * constructor, and the layer keeps a pointer back to that socket. SSLDoConnect and
 * SSLAcceptConnection turn a failure of the layer into the socket error WSASYSNOTREADY, with the
 * layer's own text as description. Once a layer reports itself enabled, sends and receives pass
 * through it, which a byte-flipping layer makes visible on the wire. Scripted servers play the
 * proxy or the peer.
 */
#include "net/socket/ssl.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "net/socket/sockerrors.h"
#include "net/socket/tcpblocksocket.h"
#include "support/hexbytes.h"
#include "support/scriptserver.h"

namespace {

TEST(SSLNone, NamesItselfAndIsNeverEnabled) {
  // SSLClassOf yields a factory that is called with the owning socket; the stub is made here
  // without an owner.
  const auto ssl = SSLClassOf<TSSLNone>()(nullptr);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(ssl->LibName(), "ssl_none");
  EXPECT_EQ(ssl->LibVersion(), "Without SSL support");
  EXPECT_FALSE(ssl->SSLEnabled());
  EXPECT_EQ(ssl->LastError(), 0);
  EXPECT_EQ(ssl->LastErrorDesc(), "");
  EXPECT_EQ(ssl->SSLType(), TSSLType::LT_all);
  EXPECT_FALSE(ssl->VerifyCert());
}

TEST(SSLNone, EveryActionFailsAndTheErrorStays) {
  const auto ssl = SSLClassOf<TSSLNone>()(nullptr);
  char buffer[4] = {};
  EXPECT_FALSE(ssl->Connect());
  EXPECT_EQ(ssl->LastError(), -1);
  EXPECT_EQ(ssl->LastErrorDesc(), "SSL/TLS support is not compiled!");

  // None of these calls may reset the -1 left by Connect, which is checked again after them.
  EXPECT_FALSE(ssl->Accept());
  EXPECT_FALSE(ssl->Shutdown());
  EXPECT_FALSE(ssl->BiShutdown());
  // Transfers report failure as -1, while WaitingData reports 0, meaning nothing to read.
  EXPECT_EQ(ssl->SendBuffer(buffer, sizeof buffer), -1);
  EXPECT_EQ(ssl->RecvBuffer(buffer, sizeof buffer), -1);
  EXPECT_EQ(ssl->WaitingData(), 0);
  EXPECT_EQ(ssl->LastError(), -1);
  EXPECT_FALSE(ssl->SSLEnabled());

  // Queries are not actions: they answer without touching the error.
  EXPECT_EQ(ssl->GetVerifyCert(), 1);
  EXPECT_EQ(ssl->GetCipherBits(), 0);
  EXPECT_EQ(ssl->GetPeerName(), "");
}

// Needs an object on which no action has run: after a failed Connect the error is -1 already, and
// a query that wrongly set it would go unnoticed.
TEST(SSLNone, QueriesOnAFreshObjectLeaveItClean) {
  const auto ssl = SSLClassOf<TSSLNone>()(nullptr);
  EXPECT_EQ(ssl->GetSSLVersion(), "");
  EXPECT_EQ(ssl->GetCipherName(), "");
  EXPECT_EQ(ssl->GetCipherAlgBits(), 0);
  EXPECT_EQ(ssl->LastError(), 0);
}

TEST(SSLAssign, CopiesConnectionSettingsButNotStateOrSshChannel) {
  // The values differ from one another and from a fresh stub's settings (no verification, LT_all),
  // so a setting that is skipped or copied into the wrong field shows up below.
  TSSLNone source(nullptr);
  source.SetUsername("u");
  source.SetPassword("p");
  source.SetVerifyCert(true);
  source.SetSSLType(TSSLType::LT_TLSv1_1);
  source.SetKeyPassword("kp");
  source.SetCiphers("HIGH");
  source.SetCertificateFile("c.pem");
  source.SetPrivateKeyFile("k.pem");
  source.SetCertCAFile("ca.pem");
  source.SetCertCA("CA");
  source.SetTrustCertificate("T");
  source.SetTrustCertificateFile("t.pem");
  source.SetCertificate("C");
  source.SetPrivateKey("K");
  source.SetPFX("X");
  source.SetPFXfile("x.pfx");
  source.SetSSHChannelType("direct-tcpip");
  source.SetSSHChannelArg1("a1");
  source.SetSSHChannelArg2("a2");
  source.Connect();  // gives the source an error of its own

  TSSLNone target(nullptr);
  target.Assign(source);
  EXPECT_EQ(target.Username(), "u");
  EXPECT_EQ(target.Password(), "p");
  EXPECT_TRUE(target.VerifyCert());
  EXPECT_EQ(target.SSLType(), TSSLType::LT_TLSv1_1);
  EXPECT_EQ(target.KeyPassword(), "kp");
  EXPECT_EQ(target.Ciphers(), "HIGH");
  EXPECT_EQ(target.CertificateFile(), "c.pem");
  EXPECT_EQ(target.PrivateKeyFile(), "k.pem");
  EXPECT_EQ(target.CertCAFile(), "ca.pem");
  EXPECT_EQ(target.CertCA(), "CA");
  EXPECT_EQ(target.TrustCertificate(), "T");
  EXPECT_EQ(target.TrustCertificateFile(), "t.pem");
  EXPECT_EQ(target.Certificate(), "C");
  EXPECT_EQ(target.PrivateKey(), "K");
  EXPECT_EQ(target.PFX(), "X");
  EXPECT_EQ(target.PFXfile(), "x.pfx");

  // The SSH channel values were set on the source, and its Connect failed, yet the target must
  // still look fresh in both respects.
  EXPECT_EQ(target.SSHChannelType(), "");
  EXPECT_EQ(target.SSHChannelArg1(), "");
  EXPECT_EQ(target.SSHChannelArg2(), "");
  EXPECT_EQ(target.LastError(), 0);
  EXPECT_EQ(target.LastErrorDesc(), "");
}

}  // namespace

// ---- the secure-layer hooks of TTCPBlockSocket ----------------------------------------

namespace {

using zentrelix::test::Hex;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;

// TSSLNone is the default only in a build without OpenSSL; the stub's
// sockets below ask for it, so that its behaviour stays tested in every
// build.
TEST(SocketSecureLayer, DefaultLayerIsTheBuildsTlsClient) {
  TTCPBlockSocket socket;
#ifdef ZENTRELIX_WITH_OPENSSL
  EXPECT_EQ(socket.SSL()->LibName(), "openssl");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(socket.SSL()->LibVersion().rfind("OpenSSL 3.", 0), 0u) << socket.SSL()->LibVersion();
  // The OpenSSL layer verifies certificates unless told otherwise, whereas a fresh stub reports
  // false.
  EXPECT_TRUE(socket.SSL()->VerifyCert());
#else
  EXPECT_EQ(socket.SSL()->LibName(), "ssl_none");
#endif
  EXPECT_FALSE(socket.SSL()->SSLEnabled());
  // A layer reaches the connection's descriptor through this pointer, as TFlipSSL does below.
  EXPECT_EQ(socket.SSL()->Socket(), &socket);
}

TEST(SocketSecureLayer, FreshSocketCarriesTheStub) {
  TTCPBlockSocket socket(SSLClassOf<TSSLNone>());
  ASSERT_NE(socket.SSL(), nullptr);
  EXPECT_EQ(socket.SSL()->LibName(), "ssl_none");
  EXPECT_EQ(socket.SSL()->LibVersion(), "Without SSL support");
  EXPECT_FALSE(socket.SSL()->SSLEnabled());
  EXPECT_EQ(socket.SSL()->Socket(), &socket);
  EXPECT_EQ(socket.HTTPTunnelTimeout(), 30000);
  EXPECT_EQ(socket.SocksPort(), "1080");
  EXPECT_EQ(socket.SocksTimeout(), 60000);
  EXPECT_TRUE(socket.SocksResolver());
  EXPECT_EQ(socket.SocksType(), TSocksType::ST_Socks5);
}

TEST(SocketSecureLayer, ConnectFailsWithTheStubsText) {
  TTCPBlockSocket socket(SSLClassOf<TSSLNone>());
  socket.SSLDoConnect();
  // Two codes exist side by side: the socket reports WSASYSNOTREADY, while the layer keeps its own
  // -1.
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_EQ(socket.LastErrorDesc(), "SSL/TLS support is not compiled!");
  EXPECT_EQ(socket.SSL()->LastError(), -1);
}

TEST(SocketSecureLayer, AcceptFails) {
  TTCPBlockSocket socket(SSLClassOf<TSSLNone>());
  EXPECT_FALSE(socket.SSLAcceptConnection());
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_EQ(socket.LastErrorDesc(), "SSL/TLS support is not compiled!");
}

TEST(SocketSecureLayer, ShutdownRecordsNothingOnTheSocket) {
  TTCPBlockSocket socket(SSLClassOf<TSSLNone>());
  socket.SSLDoShutdown();
  // A failed shutdown is visible only on the layer. The socket's error stays 0, unlike after a
  // failed connect or accept.
  EXPECT_EQ(socket.LastError(), 0);
  EXPECT_EQ(socket.LastErrorDesc(), "");
  EXPECT_EQ(socket.SSL()->LastError(), -1);
}

TEST(SocketSecureLayer, RaisesWhenAsked) {
  TTCPBlockSocket socket(SSLClassOf<TSSLNone>());
  socket.SetRaiseExcept(true);
  try {
    socket.SSLDoConnect();
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.ErrorCode(), WSASYSNOTREADY);
    EXPECT_EQ(error.ErrorMessage(), "SSL/TLS support is not compiled!");
  }
}

// A 10091 is described by what caused it: the secure layer's text only for
// the secure layer's own failure, even after that failure, not for a later
// SOCKS or tunnel refusal on the same socket.
TEST(SocketSecureLayer, LaterRefusalsAreDescribedAsWhatHappened) {
  TTCPBlockSocket socket(SSLClassOf<TSSLNone>());
  socket.SSLDoConnect();
  // The layer's text has to be in place first, or its absence after the refusals below would prove
  // nothing.
  ASSERT_EQ(socket.LastErrorDesc(), "SSL/TLS support is not compiled!");

  // The client's greeting is three bytes when it has no credentials (05 01 00); the answer 05 FF
  // accepts none of the offered methods.
  ScriptServer socksServer([](ScriptPeer& c) {
    c.Read(3);
    c.Send(Hex("05 FF"));
    c.WaitClosed();
  });
  socket.SetSocksIP(socksServer.Host());
  socket.SetSocksPort(socksServer.PortText());
  socket.Connect("1.2.3.4", "80");
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  // The code equals that of the layer's failure, so only the text can tell the two causes apart.
  EXPECT_EQ(socket.LastErrorDesc(), "Network subsystem is unusable");
  socket.CloseSocket();

  ScriptServer proxy([](ScriptPeer& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    c.WaitClosed();
  });
  // Clears the SOCKS server so that the next connect goes to the HTTP proxy alone.
  socket.SetSocksIP("");
  socket.SetHTTPTunnelIP(proxy.Host());
  socket.SetHTTPTunnelPort(proxy.PortText());
  socket.Connect("example.test", "443");
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_EQ(socket.LastErrorDesc(), "Network subsystem is unusable");

  // The secure layer's own failure still reads as such.
  socket.SSLDoConnect();
  EXPECT_EQ(socket.LastErrorDesc(), "SSL/TLS support is not compiled!");
  socket.CloseSocket();
}

// An "https" fetch through a proxy: the tunnel stands, then the secure
// layer fails on the open connection.
TEST(SocketSecureLayer, HttpsOverAStandingTunnelFailsInTheSecureLayer) {
  ScriptServer proxy([](ScriptPeer& c) {
    c.ReadUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 Connection established\r\n\r\n");
    c.WaitClosed();
  });
  TTCPBlockSocket socket(SSLClassOf<TSSLNone>());
  socket.SetHTTPTunnelIP(proxy.Host());
  socket.SetHTTPTunnelPort(proxy.PortText());
  socket.Connect("example.test", "https");
  // The tunnel must stand without error before the secure layer is tried, so that the error
  // checked afterwards can only come from the layer.
  ASSERT_EQ(socket.LastError(), 0);
  ASSERT_TRUE(socket.HTTPTunnel());
  socket.SSLDoConnect();
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_EQ(socket.LastErrorDesc(), "SSL/TLS support is not compiled!");
  socket.CloseSocket();
  // The service name "https" has become port 443 in the request. Nothing follows the CONNECT
  // header, so the failed layer put no bytes on the connection.
  EXPECT_EQ(proxy.Finish(), "CONNECT example.test:443 HTTP/1.0\r\n\r\n");
}

// A layer that does carry the data (a byte-flipping stand-in for a cipher),
// to show that an enabled layer takes the transfers over from the socket.
class TFlipSSL : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;
  // Only marks the layer as enabled and sends no handshake, so the peer receives payload bytes and
  // nothing else.
  bool Connect() override {
    SetSSLEnabled(true);
    return true;
  }
  bool Shutdown() override {
    // Counted so that the test can tell that closing the socket shuts the layer down once.
    ++shutdowns;
    SetSSLEnabled(false);
    return true;
  }
  std::int32_t SendBuffer(const void* buffer, std::int32_t len) override {
    // Works on a copy because the caller's buffer is const.
    std::string flipped(static_cast<const char*>(buffer), static_cast<std::size_t>(len));
    for (char& c : flipped) c = static_cast<char>(~c);
    // MSG_NOSIGNAL makes a send to a closed peer return an error; without it SIGPIPE could end the
    // whole test program.
    return static_cast<std::int32_t>(
        ::send(Socket()->Socket(), flipped.data(), flipped.size(), MSG_NOSIGNAL));
  }
  std::int32_t RecvBuffer(void* buffer, std::int32_t len) override {
    const auto got = ::recv(Socket()->Socket(), buffer, static_cast<std::size_t>(len), 0);
    auto* bytes = static_cast<char*>(buffer);
    // Flips only what arrived. At end of stream (0) or on an error (-1) the loop does not run and
    // the result is passed on unchanged.
    for (ssize_t i = 0; i < got; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    return static_cast<std::int32_t>(got);
  }
  // The layer buffers nothing, so it never holds bytes that the socket itself could not see.
  std::int32_t WaitingData() override { return 0; }
  int shutdowns = 0;
};

TEST(SocketSecureLayer, EnabledLayerCarriesTheTransfers) {
  ScriptServer server([](ScriptPeer& c) {
    c.Read(3);
    // Sent already flipped, 'o' (6F) as 90 and 'k' (6B) as 94, so the client reads "ok" only if
    // its layer flips them back.
    c.Send(std::string{static_cast<char>(~'o'), static_cast<char>(~'k')});
    c.WaitClosed();
  });
  TFlipSSL* layer = nullptr;
  // The return type is spelled out because the lambda returns a pointer to the derived class. The
  // raw pointer is taken before ownership passes to the socket and is valid only as long as the
  // socket keeps the layer.
  TTCPBlockSocket socket([&layer](TTCPBlockSocket* owner) -> std::unique_ptr<TCustomSSL> {
    auto made = std::make_unique<TFlipSSL>(owner);
    layer = made.get();
    return made;
  });
  ASSERT_EQ(socket.SSL(), layer);
  socket.Connect(server.Host(), server.PortText());
  ASSERT_EQ(socket.LastError(), 0);
  socket.SSLDoConnect();
  ASSERT_EQ(socket.LastError(), 0);
  ASSERT_TRUE(socket.SSL()->SSLEnabled());

  socket.SendString("abc");
  EXPECT_EQ(socket.LastError(), 0);
  EXPECT_EQ(socket.RecvBufferStr(2, 5000), "ok");
  socket.CloseSocket();
  EXPECT_EQ(layer->shutdowns, 1);

  const std::string onWire = server.Finish();
  ASSERT_EQ(onWire.size(), 3u);
  // 'a' is 61 and must arrive as 9E; a plain 61 would mean that the send went around the layer.
  EXPECT_EQ(onWire[0], static_cast<char>(~'a'));
  EXPECT_EQ(onWire[2], static_cast<char>(~'c'));
}

TEST(SocketSecureLayer, FactoryThatMakesNothingGetsTheStub) {
  // The factory returns a null pointer, and the socket must replace it so that SSL() can still be
  // used.
  TTCPBlockSocket socket([](TTCPBlockSocket*) { return std::unique_ptr<TCustomSSL>(); });
  ASSERT_NE(socket.SSL(), nullptr);
  EXPECT_EQ(socket.SSL()->LibName(), "ssl_none");
}

}  // namespace
