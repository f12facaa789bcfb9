#pragma once
// The secure layer over OpenSSL 3: a TLS client on the socket's open
// connection, whichever road made it (direct, through a SOCKS server, or
// through an HTTP proxy's CONNECT tunnel).
//
// - One client context per set of trust material, shared by every socket
//   of the process and made on first use: the system's trust store plus
//   CertCAFile() and CertCA() (PEM). Everything else is set on each
//   connection: the least protocol version (SSLType(); LT_all is TLS 1.2 and
//   newer, LT_TLSv1 and LT_TLSv1_1 also lower the security level so that the
//   old versions can be agreed), Ciphers(), VerifyCert(), the server name
//   (SNIHost()) and a client certificate (CertificateFile(),
//   PrivateKeyFile(), KeyPassword()).
// - Certificates are verified unless VerifyCert() is turned off: the chain
//   against the trust store, and the certificate against the server's name,
//   or its address for an IP literal.
// - While a TLS link stands the handle is non-blocking and every wait is a
//   bounded poll: the handshake, and the rest of a record a read has begun,
//   within the socket's ConnectionTimeout() (kDefaultSSLTimeout when it has
//   none of its own); a write within its NonblockSendTimeout(); each of
//   them, and the wait for the peer's closing alert, within the socket's
//   Deadline() as well when it has one. A stop
//   request (StopFlag) ends a wait, and the socket's Abort() wakes it at once.
// - Failures leave a text that says what failed (the library's reason, or
//   the verification's result) and a LastError(): the library's
//   SSL_get_error() code (1, SSL_ERROR_SSL, for a certificate that does not
//   verify, whose reason GetVerifyCert() gives), 10060 for a wait that ran
//   out, 10053 for a stop, -1 for a setting that cannot be used.
// - A TLS link lives from Connect to Shutdown only: an idle socket holds no
//   TLS state. A failed handshake frees its state at once; GetVerifyCert()
//   still answers for it.

#include <cstdint>
#include <string>

#include "common/deadline.h"
#include "net/socket/ssl.h"

struct ssl_st;

// The limit of a handshake (and of the rest of a record) when the socket
// has no ConnectionTimeout() of its own, in ms.
inline constexpr std::int32_t kDefaultSSLTimeout = 60000;

class TSSLOpenSSL : public TCustomSSL {
 public:
  // VerifyCert() starts on: a TLS client that takes any certificate is
  // open to whoever sits on the road.
  explicit TSSLOpenSSL(TTCPBlockSocket* value);
  ~TSSLOpenSSL() override;

  // "OpenSSL 3.0.x ..." of the library in use, and "openssl".
  std::string LibVersion() override;
  std::string LibName() override;

  // The client handshake over the socket's open connection.
  bool Connect() override;
  // This layer is a client only: fails.
  bool Accept() override;
  // Sends the closing alert without waiting for the peer's and ends the
  // link; true when there was nothing to close or the alert went out.
  bool Shutdown() override;
  // Sends the closing alert and waits (bounded) for the peer's.
  bool BiShutdown() override;

  std::int32_t SendBuffer(const void* buffer, std::int32_t len) override;
  std::int32_t RecvBuffer(void* buffer, std::int32_t len) override;
  // Decrypted bytes ready, after taking in (without waiting) the records
  // the handle holds.
  std::int32_t WaitingData() override;
  bool ReadReady() override;

  // The agreed protocol ("TLSv1.3"), the peer certificate's subject and
  // issuer (one-line form), its common name, its SHA-256 fingerprint in
  // upper-case hexadecimal, its printed form, the cipher's name and bits.
  // Empty or 0 while no link stands.
  std::string GetSSLVersion() override;
  std::string GetPeerSubject() override;
  std::string GetPeerIssuer() override;
  std::string GetPeerName() override;
  std::string GetPeerFingerprint() override;
  std::string GetCertInfo() override;
  std::string GetCipherName() override;
  std::int32_t GetCipherBits() override;
  std::int32_t GetCipherAlgBits() override;
  // The verification's result of the last handshake (0 verified; otherwise
  // the library's X509_V_ERR_ number); 1 before any.
  std::int32_t GetVerifyCert() override;

 private:
  // Sets up the connection's state; false with the error set. Its steps,
  // in order: a link on the handle with the cached context, the protocol
  // floor and ciphers, the check of the peer against `host` (with the
  // server name), the client certificate.
  bool PrepareLink(const std::string& host);
  bool NewLink();
  bool LimitProtocol(int minVersion);
  bool SetPeerCheck(const std::string& host);
  bool UseClientCertificate();
  // Runs `step` (a library call on the link) until it no longer asks to
  // wait, waiting on the handle for what it asks until `deadline`. Returns
  // the call's last result; `sslError` is its SSL_get_error() code.
  template <typename TStep>
  int Drive(TStep step, const TDeadline& deadline, const char* action, int& sslError);
  // `limitMs` from now, or the socket's Deadline() when that comes first.
  TDeadline WaitDeadline(std::int32_t limitMs) const;
  // One bounded wait for `events` on the handle; false with the error set
  // (time out, stop) when it ended otherwise.
  bool WaitHandle(short events, std::int32_t leftMs, const char* action);
  // Records the failure of a library call of `action`.
  void FailFromLibrary(int sslError, int savedErrno, const char* action);
  // The link ended by the peer's close or by a failure: reads report it.
  void MarkEnded(bool broken);
  // Takes in, without waiting, what the handle holds.
  void TakeIn();
  // Frees the link and gives the handle its mode back; with `notify`
  // first sends the closing alert. Whether the alert went out.
  bool EndLink(bool notify);
  std::int32_t HandshakeLimit() const;

  ssl_st* FSsl = nullptr;
  int FFd = -1;          // the handle the link runs on
  int FSavedFlags = -1;  // its file flags before the link
  bool FEnded = false;   // the peer closed the link, or it broke
  bool FBroken = false;  // it broke: FBrokenCode/Desc say how
  std::int32_t FBrokenCode = 0;
  std::string FBrokenDesc;
  std::int32_t FVerifyResult = 1;
};
