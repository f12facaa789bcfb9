// The server's side of TLS for a test script, over a connection that the
// loopback fixture server accepted (support/scriptserver.h):
//
//   ScriptServer server([&](ScriptPeer& peer) {
//     TlsPeer tls(peer, pki.Server());
//     if (!tls.Handshake()) return;
//     tls.ReadHead();
//     tls.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//     tls.WaitClosed();
//   });
//
// Records are made in memory and go out through the script's own sends, so
// a script can also hold a record back and hand its bytes out piece by
// piece (Seal, SendRaw), or stop in the middle of the handshake. Every wait
// is bounded (kPeerWaitMs unless given).
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "support/scriptserver.h"
#include "support/testpki.h"

namespace zentrelix::test {

class TlsPeer {
 public:
  // maxVersion: the newest protocol the server agrees to (TLS1_2_VERSION,
  // say); 0 for the library's newest. Throws std::runtime_error when the
  // certificate or key cannot be used.
  TlsPeer(ScriptPeer& peer, const TlsFiles& files, int maxVersion = 0);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // The server handshake; false when it failed or the client went away
  // (Error() says which).
  bool Handshake(int waitMs = kPeerWaitMs);
  // The server name the client sent; "" when it sent none.
  std::string ServerName() const;
  // The protocol agreed ("TLSv1.3").
  std::string Version() const;

  // Decrypted bytes up to and including `token`; "" when it never came.
  std::string ReadUntil(std::string_view token, int waitMs = kPeerWaitMs);
  std::string ReadHead(int waitMs = kPeerWaitMs) { return ReadUntil("\r\n\r\n", waitMs); }
  // Reads (and keeps in Received()) until the client's closing alert or its
  // close; true when the alert came.
  bool WaitCloseNotify(int waitMs = kPeerWaitMs);
  // Everything decrypted from the client so far.
  const std::string& Received() const { return FReceived; }

  // Encrypts and sends; false when the client has gone.
  bool Send(std::string_view bytes);
  // The records carrying `bytes`, made but not sent.
  std::string Seal(std::string_view bytes);
  // Bytes as they are, straight onto the connection.
  bool SendRaw(std::string_view wire);
  // Sends the closing alert.
  void CloseNotify();

  const std::string& Error() const { return FError; }

 private:
  // Sends what the library has written.
  bool Flush();
  // Takes what arrives on the connection to the library; false when the
  // client closed or nothing came in time.
  bool PumpIn(Clock::time_point deadline);
  std::string Drain();

  ScriptPeer& FPeer;
  SSL_CTX* FContext = nullptr;
  SSL* FSsl = nullptr;
  BIO* FNetIn = nullptr;   // owned by FSsl
  BIO* FNetOut = nullptr;  // owned by FSsl
  std::string FRaw;        // received, not yet given to the library
  std::string FPlain;      // decrypted, not yet handed to the script
  std::string FReceived;
  std::string FError;
};

}  // namespace zentrelix::test
