#pragma once
// The secure-layer plug-in of TTCPBlockSocket. Every socket owns one object
// of a TCustomSSL descendant, made by a factory (TSSLClass) when the socket is
// built. TSSLNone, the layer of a build without a TLS library, fails every
// secure-layer action with kNoSSLErrorText; TSSLOpenSSL (openssl.h) is the
// TLS client of a build with OpenSSL, and then the default. A failed action
// becomes the socket's LastError 10091, described by the layer's own text;
// a handshake that ran out of time becomes 10060.
//
// Contract with the socket: the socket calls Connect/Accept/Shutdown/
// BiShutdown and, only while SSLEnabled() is true, SendBuffer/RecvBuffer/
// WaitingData/ReadReady in place of its own transfers and waits. An object
// never outlives the socket it was made for and never touches it after the
// socket's destructor has started closing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class TTCPBlockSocket;

inline constexpr std::string_view kNoSSLErrorText = "SSL/TLS support is not compiled!";

enum class TSSLType : std::uint8_t {
  LT_all,
  LT_SSLv2,
  LT_SSLv3,
  LT_TLSv1,
  LT_TLSv1_1,
  LT_SSHv2,
};

class TCustomSSL {
 public:
  // The owning socket is borrowed, never freed here.
  explicit TCustomSSL(TTCPBlockSocket* value);
  virtual ~TCustomSSL() = default;

  TCustomSSL(const TCustomSSL&) = delete;
  TCustomSSL& operator=(const TCustomSSL&) = delete;

  // Copies the connection settings of another object: credentials, key and
  // certificate material, type and verification flag. The owning socket, the
  // enabled flag, the error and the SSH channel settings stay as they are.
  virtual void Assign(const TCustomSSL& value);

  virtual std::string LibVersion();
  virtual std::string LibName();

  virtual bool Connect();
  virtual bool Accept();
  virtual bool Shutdown();
  virtual bool BiShutdown();

  virtual std::int32_t SendBuffer(const void* buffer, std::int32_t len);
  // At least one byte, unless the secure link has ended: then 0 (the peer closed
  // it) or -1 with LastError() set (it broke).
  virtual std::int32_t RecvBuffer(void* buffer, std::int32_t len);
  // Bytes a RecvBuffer returns at once, without touching the handle.
  virtual std::int32_t WaitingData();
  // Whether a RecvBuffer would answer now without waiting: bytes are ready,
  // or the secure link is over and the read would report that. Takes in what
  // the handle holds, without waiting. A layer that keeps nothing of its own
  // answers with the handle's readiness, as this base does.
  virtual bool ReadReady();

  virtual std::string GetSSLVersion();
  virtual std::string GetPeerSubject();
  virtual std::string GetPeerIssuer();
  virtual std::string GetPeerName();
  virtual std::string GetPeerFingerprint();
  virtual std::string GetCertInfo();
  virtual std::string GetCipherName();
  virtual std::int32_t GetCipherBits();
  virtual std::int32_t GetCipherAlgBits();
  virtual std::int32_t GetVerifyCert();

  TTCPBlockSocket* Socket() const { return FSocket; }
  bool SSLEnabled() const { return FSSLEnabled; }
  std::int32_t LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }

  TSSLType SSLType() const { return FSSLType; }
  void SetSSLType(TSSLType value) { FSSLType = value; }
  const std::string& KeyPassword() const { return FKeyPassword; }
  void SetKeyPassword(std::string value) { FKeyPassword = std::move(value); }
  const std::string& Ciphers() const { return FCiphers; }
  void SetCiphers(std::string value) { FCiphers = std::move(value); }
  const std::string& CertificateFile() const { return FCertificateFile; }
  void SetCertificateFile(std::string value) { FCertificateFile = std::move(value); }
  const std::string& PrivateKeyFile() const { return FPrivateKeyFile; }
  void SetPrivateKeyFile(std::string value) { FPrivateKeyFile = std::move(value); }
  const std::string& Certificate() const { return FCertificate; }
  void SetCertificate(std::string value) { FCertificate = std::move(value); }
  const std::string& PrivateKey() const { return FPrivateKey; }
  void SetPrivateKey(std::string value) { FPrivateKey = std::move(value); }
  const std::string& PFX() const { return FPFX; }
  void SetPFX(std::string value) { FPFX = std::move(value); }
  const std::string& PFXfile() const { return FPFXfile; }
  void SetPFXfile(std::string value) { FPFXfile = std::move(value); }
  const std::string& CertCA() const { return FCertCA; }
  void SetCertCA(std::string value) { FCertCA = std::move(value); }
  const std::string& CertCAFile() const { return FCertCAFile; }
  void SetCertCAFile(std::string value) { FCertCAFile = std::move(value); }
  const std::string& TrustCertificate() const { return FTrustCertificate; }
  void SetTrustCertificate(std::string value) { FTrustCertificate = std::move(value); }
  const std::string& TrustCertificateFile() const { return FTrustCertificateFile; }
  void SetTrustCertificateFile(std::string value) { FTrustCertificateFile = std::move(value); }
  bool VerifyCert() const { return FVerifyCert; }
  void SetVerifyCert(bool value) { FVerifyCert = value; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string value) { FUsername = std::move(value); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string value) { FPassword = std::move(value); }
  const std::string& SSHChannelType() const { return FSSHChannelType; }
  void SetSSHChannelType(std::string value) { FSSHChannelType = std::move(value); }
  const std::string& SSHChannelArg1() const { return FSSHChannelArg1; }
  void SetSSHChannelArg1(std::string value) { FSSHChannelArg1 = std::move(value); }
  const std::string& SSHChannelArg2() const { return FSSHChannelArg2; }
  void SetSSHChannelArg2(std::string value) { FSSHChannelArg2 = std::move(value); }
  // The server's name for the next Connect: sent as the server name
  // indication unless it is an IP literal, and the name (or address) the
  // certificate must be issued for. Empty: the host the socket connected to.
  // A setting of one connection, so Assign does not copy it.
  const std::string& SNIHost() const { return FSNIHost; }
  void SetSNIHost(std::string value) { FSNIHost = std::move(value); }

 protected:
  // Records that the action asked for cannot run in this build. The error is
  // never reset: it stays for the object's life.
  void SetNoSSLError();
  // For a descendant that does carry a secure layer: while enabled, the
  // socket moves its data through SendBuffer/RecvBuffer/WaitingData above.
  void SetSSLEnabled(bool value) { FSSLEnabled = value; }
  // For a layer whose actions can succeed: each action starts clean and
  // leaves its own outcome.
  void ResetLastError() {
    FLastError = 0;
    FLastErrorDesc.clear();
  }
  void SetLastError(std::int32_t code, std::string desc) {
    FLastError = code;
    FLastErrorDesc = std::move(desc);
  }

 private:
  TTCPBlockSocket* FSocket;
  bool FSSLEnabled = false;
  std::int32_t FLastError = 0;
  std::string FLastErrorDesc;
  TSSLType FSSLType = TSSLType::LT_all;
  std::string FKeyPassword;
  std::string FCiphers;
  std::string FCertificateFile;
  std::string FPrivateKeyFile;
  std::string FCertificate;
  std::string FPrivateKey;
  std::string FPFX;
  std::string FPFXfile;
  std::string FCertCA;
  std::string FCertCAFile;
  std::string FTrustCertificate;
  std::string FTrustCertificateFile;
  bool FVerifyCert = false;
  std::string FUsername;
  std::string FPassword;
  std::string FSSHChannelType;
  std::string FSSHChannelArg1;
  std::string FSSHChannelArg2;
  std::string FSNIHost;
};

// The secure layer of a build without a TLS library.
class TSSLNone : public TCustomSSL {
 public:
  using TCustomSSL::TCustomSSL;

  std::string LibVersion() override;
  std::string LibName() override;
};

// Makes the secure-layer object for a socket.
using TSSLClass = std::function<std::unique_ptr<TCustomSSL>(TTCPBlockSocket*)>;

// The factory of one layer class: TTCPBlockSocket(SSLClassOf<TSSLNone>()).
template <typename TLayer>
TSSLClass SSLClassOf() {
  return [](TTCPBlockSocket* socket) -> std::unique_ptr<TCustomSSL> {
    return std::make_unique<TLayer>(socket);
  };
}

// The factory every TTCPBlockSocket built without an explicit one uses:
// TSSLOpenSSL in a build with OpenSSL, TSSLNone in one without, for the
// whole run. Only read, so any thread may use it.
const TSSLClass& DefaultSSLClass();
