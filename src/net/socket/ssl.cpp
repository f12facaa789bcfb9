/*
 * Supplies the secure-layer base whose actions all fail, and picks the default layer for new
 * sockets. Each base action records the same error and returns a failure value, which the owning
 * socket turns into its own 10091 with this object's text. The descriptive getters return empty or
 * zero values and record nothing. A layer that carries TLS overrides the actions.
 */
#include "net/socket/ssl.h"

#include <poll.h>

#include "net/socket/tcpblocksocket.h"
#ifdef ZENTRELIX_WITH_OPENSSL
#include "net/socket/openssl.h"
#endif

TCustomSSL::TCustomSSL(TTCPBlockSocket* value) : FSocket(value) {}

// Copied member by member, so a new connection setting is carried over only if it is added here
// too.
void TCustomSSL::Assign(const TCustomSSL& value) {
  FUsername = value.FUsername;
  FPassword = value.FPassword;
  FVerifyCert = value.FVerifyCert;
  FSSLType = value.FSSLType;
  FKeyPassword = value.FKeyPassword;
  FCiphers = value.FCiphers;
  FCertificateFile = value.FCertificateFile;
  FPrivateKeyFile = value.FPrivateKeyFile;
  FCertCAFile = value.FCertCAFile;
  FCertCA = value.FCertCA;
  FTrustCertificate = value.FTrustCertificate;
  FTrustCertificateFile = value.FTrustCertificateFile;
  FCertificate = value.FCertificate;
  FPrivateKey = value.FPrivateKey;
  FPFX = value.FPFX;
  FPFXfile = value.FPFXfile;
}

// The socket maps -1 to 10091, since only WSAETIMEDOUT is passed on as a timeout.
void TCustomSSL::SetNoSSLError() {
  FLastError = -1;
  FLastErrorDesc = std::string(kNoSSLErrorText);
}

std::string TCustomSSL::LibVersion() { return {}; }
std::string TCustomSSL::LibName() { return {}; }

bool TCustomSSL::Connect() {
  SetNoSSLError();
  return false;
}

bool TCustomSSL::Accept() {
  SetNoSSLError();
  return false;
}

bool TCustomSSL::Shutdown() {
  SetNoSSLError();
  return false;
}

bool TCustomSSL::BiShutdown() {
  SetNoSSLError();
  return false;
}

std::int32_t TCustomSSL::SendBuffer(const void* /*buffer*/, std::int32_t /*len*/) {
  SetNoSSLError();
  return -1;
}

std::int32_t TCustomSSL::RecvBuffer(void* /*buffer*/, std::int32_t /*len*/) {
  SetNoSSLError();
  return -1;
}

// Returns 0, not -1: the socket takes only a positive count from the layer and otherwise asks its
// plain handle.
std::int32_t TCustomSSL::WaitingData() {
  SetNoSSLError();
  return 0;
}

bool TCustomSSL::ReadReady() {
  // Nothing is kept here: what the handle holds is what a read gets.
  if (FSocket == nullptr || FSocket->Socket() == kInvalidSocket) return false;
  pollfd p{FSocket->Socket(), POLLIN, 0};
  // The zero timeout keeps this from blocking. A hang-up or socket error also counts as ready,
  // while a failed poll (-1) does not.
  return ::poll(&p, 1, 0) > 0;
}

std::string TCustomSSL::GetSSLVersion() { return {}; }
std::string TCustomSSL::GetPeerSubject() { return {}; }
std::string TCustomSSL::GetPeerIssuer() { return {}; }
std::string TCustomSSL::GetPeerName() { return {}; }
std::string TCustomSSL::GetPeerFingerprint() { return {}; }
std::string TCustomSSL::GetCertInfo() { return {}; }
std::string TCustomSSL::GetCipherName() { return {}; }
std::int32_t TCustomSSL::GetCipherBits() { return 0; }
std::int32_t TCustomSSL::GetCipherAlgBits() { return 0; }
// 1 is "not verified": there is no peer certificate to have checked.
std::int32_t TCustomSSL::GetVerifyCert() { return 1; }

std::string TSSLNone::LibVersion() { return "Without SSL support"; }
std::string TSSLNone::LibName() { return "ssl_none"; }

// The local static is built once, on the first call, even when threads race for it.
const TSSLClass& DefaultSSLClass() {
#ifdef ZENTRELIX_WITH_OPENSSL
  static const TSSLClass kFactory = SSLClassOf<TSSLOpenSSL>();
#else
  static const TSSLClass kFactory = SSLClassOf<TSSLNone>();
#endif
  return kFactory;
}
