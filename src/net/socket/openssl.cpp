#include "net/socket/openssl.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/iptext.h"
#include "net/socket/sockerrors.h"
#include "net/socket/tcpblocksocket.h"
#include "net/socket/waithook.h"

namespace {

// The code of a failure that is ours, not the library's: a setting that
// cannot be used, no connection to start on.
constexpr std::int32_t kOwnFailure = -1;
// Contexts kept at once, one per set of trust material. A program uses one;
// the cap only keeps a caller that changes its CA file often from growing
// the cache. A context dropped here lives on in the connections that use it.
constexpr std::size_t kMaxContexts = 8;

// ---- the handle under the TLS link ---------------------------------------
// The library's own socket transport writes with write(), which raises
// SIGPIPE on a connection the peer has closed and would end the process;
// this one sends with MSG_NOSIGNAL and gets an error instead.

int HandleOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int TransportWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(HandleOf(bio), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int TransportRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(HandleOf(bio), out, static_cast<std::size_t>(len), 0);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long TransportCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
  // Nothing is buffered here, so a flush has nothing to do.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int TransportCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The handle belongs to the socket, which closes it.
int TransportDestroy(BIO* /*bio*/) { return 1; }

std::string LibraryReason(unsigned long code) {
  if (code == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// ---- the process-wide client contexts --------------------------------------

// A certificate's extensions are decoded into the certificate on first use,
// under its own lock, while later readers look at the decoded fields
// without one. Every handshake of every worker reads the trusted
// certificates, so they are decoded here, while the context is still ours
// alone and no handshake can read a field half written.
void DecodeTrustedCertificates(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(cert, -1, 0);
    }
  }
}

SSL_CTX* MakeContext(const std::string& caFile, const std::string& caPem, std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    error = LibraryReason(ERR_peek_last_error());
    return nullptr;
  }
  // An end of stream without the closing alert reads as the peer's close:
  // many servers close that way, and a body's framing still shows a cut.
  SSL_CTX_set_options(
      ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Idle links give their record buffers back: thousands of workers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Every check is a fresh handshake: nothing is kept to resume a handshake with.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The system's trust store; a system without one still has the CA file.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  if (!caFile.empty() && SSL_CTX_load_verify_file(ctx, caFile.c_str()) != 1) {
    error = "cannot load the CA file " + caFile + ": " + LibraryReason(ERR_peek_last_error());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (!caPem.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* in = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
    int added = 0;
    while (X509* cert =
               in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(in);
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (added == 0) {
      error = "the CA certificates given hold no PEM certificate";
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  DecodeTrustedCertificates(ctx);
  ERR_clear_error();
  return ctx;
}

class TContextCache {
 public:
  TContextCache() {
    FMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zentrelix socket");
    if (FMethod != nullptr) {
      BIO_meth_set_write(FMethod, TransportWrite);
      BIO_meth_set_read(FMethod, TransportRead);
      BIO_meth_set_ctrl(FMethod, TransportCtrl);
      BIO_meth_set_create(FMethod, TransportCreate);
      BIO_meth_set_destroy(FMethod, TransportDestroy);
    }
  }
  ~TContextCache() {
    for (auto& entry : FEntries) SSL_CTX_free(entry.second);
    BIO_meth_free(FMethod);
  }
  TContextCache(const TContextCache&) = delete;
  TContextCache& operator=(const TContextCache&) = delete;

  BIO_METHOD* Method() const { return FMethod; }

  // A context for this trust material with a reference of the caller's,
  // made on first use; nullptr with `error` when it cannot be made (a
  // failure is not kept: the file may be there next time).
  SSL_CTX* Acquire(const std::string& caFile, const std::string& caPem, std::string& error) {
    std::string key = caFile;
    key += '\0';
    key += caPem;
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& entry : FEntries) {
      if (entry.first == key) {
        SSL_CTX_up_ref(entry.second);
        return entry.second;
      }
    }
    SSL_CTX* ctx = MakeContext(caFile, caPem, error);
    if (ctx == nullptr) return nullptr;
    if (FEntries.size() >= kMaxContexts) {
      SSL_CTX_free(FEntries.front().second);
      FEntries.erase(FEntries.begin());
    }
    FEntries.emplace_back(std::move(key), ctx);
    SSL_CTX_up_ref(ctx);
    return ctx;
  }

 private:
  std::mutex FLock;
  std::vector<std::pair<std::string, SSL_CTX*>> FEntries;
  BIO_METHOD* FMethod = nullptr;
};

TContextCache& Contexts() {
  // The library is set up first, so that its own clean-up at exit, which
  // it registers then, runs after the cache has freed its contexts.
  static const bool kLibraryReady = OPENSSL_init_ssl(0, nullptr) == 1;
  static TContextCache cache;
  (void)kLibraryReady;
  return cache;
}

int PasswordFromSetting(char* buffer, int size, int /*writing*/, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  const std::size_t n = std::min(password->size(), static_cast<std::size_t>(std::max(size, 0)));
  std::memcpy(buffer, password->data(), n);
  return static_cast<int>(n);
}

// The lowest protocol version a link of `type` accepts; 0 for the kinds
// this layer does not speak. Below TLS 1.2 only when asked for by name.
int MinProtocolFor(TSSLType type) {
  switch (type) {
    case TSSLType::LT_all:
      return TLS1_2_VERSION;
    case TSSLType::LT_TLSv1:
      return TLS1_VERSION;
    case TSSLType::LT_TLSv1_1:
      return TLS1_1_VERSION;
    case TSSLType::LT_SSLv2:
    case TSSLType::LT_SSLv3:
    case TSSLType::LT_SSHv2:
      break;
  }
  return 0;
}

std::string HexUpper(const unsigned char* bytes, unsigned int length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 2u);
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string NameLine(const X509_NAME* name) {
  if (name == nullptr) return {};
  char* line = X509_NAME_oneline(name, nullptr, 0);
  if (line == nullptr) return {};
  std::string text(line);
  OPENSSL_free(line);
  return text;
}

}  // namespace

TSSLOpenSSL::TSSLOpenSSL(TTCPBlockSocket* value) : TCustomSSL(value) { SetVerifyCert(true); }

TSSLOpenSSL::~TSSLOpenSSL() {
  // The socket has closed through Shutdown already, or is going: the
  // link's state is freed without a word on the handle.
  if (FSsl != nullptr) SSL_free(FSsl);
}

std::string TSSLOpenSSL::LibVersion() { return OpenSSL_version(OPENSSL_VERSION); }

std::string TSSLOpenSSL::LibName() { return "openssl"; }

std::int32_t TSSLOpenSSL::HandshakeLimit() const {
  const TTCPBlockSocket* socket = Socket();
  if (socket != nullptr && socket->ConnectionTimeout() > 0) return socket->ConnectionTimeout();
  return kDefaultSSLTimeout;
}

TDeadline TSSLOpenSSL::WaitDeadline(std::int32_t limitMs) const {
  const TDeadline own = TDeadline::In(limitMs);
  const TTCPBlockSocket* socket = Socket();
  return socket != nullptr ? own.Sooner(socket->Deadline()) : own;
}

bool TSSLOpenSSL::WaitHandle(short events, std::int32_t leftMs, const char* action) {
  TTCPBlockSocket* socket = Socket();
  // A stop asked for before the wait ends it, as at the socket's own check
  // points; an Abort() shuts the handle down, which ends the poll at once.
  if (socket->StopFlag() || socket->Aborted()) {
    socket->SetStopFlag(false);
    SetLastError(WSAECONNABORTED, std::string(action) + " aborted");
    return false;
  }
  if (leftMs <= 0) {
    SetLastError(WSAETIMEDOUT, std::string(action) + " timed out");
    return false;
  }
  pollfd p{FFd, events, 0};
  const int r = PollWaiting(&p, 1, leftMs);
  if (r < 0 && errno != EINTR) {
    SetLastError(kOwnFailure, std::string(action) + " failed: " + std::strerror(errno));
    return false;
  }
  // Ready, interrupted or out of time: the caller's step tells which.
  return true;
}

template <typename TStep>
int TSSLOpenSSL::Drive(TStep step, const TDeadline& deadline, const char* action, int& sslError) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = step();
    sslError = r > 0 ? SSL_ERROR_NONE : SSL_get_error(FSsl, r);
    if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) return r;
    const short events = sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    if (!WaitHandle(events, deadline.LeftMs(), action)) return -1;
  }
}

void TSSLOpenSSL::FailFromLibrary(int sslError, int savedErrno, const char* action) {
  const std::string what(action);
  if (Socket() != nullptr && Socket()->Aborted()) {
    SetLastError(WSAECONNABORTED, what + " aborted");
    ERR_clear_error();
    return;
  }
  std::string desc;
  const long verify = FSsl != nullptr ? SSL_get_verify_result(FSsl) : X509_V_OK;
  if (sslError == SSL_ERROR_SSL && verify != X509_V_OK) {
    desc = "TLS certificate verify failed: " + std::string(X509_verify_cert_error_string(verify));
  } else if (sslError == SSL_ERROR_SSL) {
    desc = what + " failed: " + LibraryReason(ERR_peek_last_error());
  } else if (sslError == SSL_ERROR_SYSCALL) {
    desc = what + " failed: " +
           (savedErrno != 0 ? std::string(std::strerror(savedErrno)) : "the connection closed");
  } else if (sslError == SSL_ERROR_ZERO_RETURN) {
    desc = what + " failed: the peer closed the connection";
  } else {
    desc = what + " failed (library error " + std::to_string(sslError) + ")";
  }
  SetLastError(sslError, desc);
  ERR_clear_error();
}

bool TSSLOpenSSL::PrepareLink(const std::string& host) {
  const int minVersion = MinProtocolFor(SSLType());
  if (minVersion == 0) {
    SetLastError(kOwnFailure, "TLS handshake failed: the protocol asked for is not supported");
    return false;
  }
  if (VerifyCert() && host.empty()) {
    SetLastError(kOwnFailure,
                 "TLS handshake failed: no host name to check the certificate against");
    return false;
  }
  return NewLink() && LimitProtocol(minVersion) && SetPeerCheck(host) && UseClientCertificate();
}

bool TSSLOpenSSL::NewLink() {
  std::string error;
  TContextCache& contexts = Contexts();
  SSL_CTX* ctx = contexts.Acquire(CertCAFile(), CertCA(), error);
  if (ctx == nullptr) {
    SetLastError(kOwnFailure, "TLS handshake failed: " + error);
    return false;
  }
  FSsl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the link holds its own reference
  BIO* transport = FSsl != nullptr ? BIO_new(contexts.Method()) : nullptr;
  if (transport == nullptr) {
    SetLastError(kOwnFailure, "TLS handshake failed: " + LibraryReason(ERR_peek_last_error()));
    return false;
  }
  BIO_set_data(transport, reinterpret_cast<void*>(static_cast<std::intptr_t>(FFd)));
  SSL_set_bio(FSsl, transport, transport);
  SSL_set_connect_state(FSsl);
  return true;
}

bool TSSLOpenSSL::LimitProtocol(int minVersion) {
  SSL_set_min_proto_version(FSsl, minVersion);
  // The system's policy would refuse the old versions whatever the floor.
  if (minVersion < TLS1_2_VERSION) SSL_set_security_level(FSsl, 0);
  if (!Ciphers().empty() && SSL_set_cipher_list(FSsl, Ciphers().c_str()) != 1) {
    SetLastError(kOwnFailure, "TLS handshake failed: no cipher matches " + Ciphers());
    return false;
  }
  return true;
}

bool TSSLOpenSSL::SetPeerCheck(const std::string& host) {
  SSL_set_verify(FSsl, VerifyCert() ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // A name is matched against the alternative names only, the part of a
  // certificate its authority vouches for as names: a certificate without
  // them would otherwise pass on its common name, and "f*.example" would
  // stand for "foo.example".
  X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(FSsl), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                                            X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (IsIPv4Literal(host) || IsIPv6Literal(host)) {
    // An address: no server name goes out, and the certificate must name
    // the address itself.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), host.c_str()) != 1) {
      SetLastError(kOwnFailure,
                   "TLS handshake failed: cannot check the certificate against " + host);
      return false;
    }
  } else if (!host.empty()) {
    SSL_ctrl(FSsl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
    if (SSL_set1_host(FSsl, host.c_str()) != 1) {
      SetLastError(kOwnFailure,
                   "TLS handshake failed: cannot check the certificate against " + host);
      return false;
    }
  }
  return true;
}

bool TSSLOpenSSL::UseClientCertificate() {
  if (CertificateFile().empty()) return true;
  const std::string& keyFile = PrivateKeyFile().empty() ? CertificateFile() : PrivateKeyFile();
  SSL_set_default_passwd_cb(FSsl, PasswordFromSetting);
  SSL_set_default_passwd_cb_userdata(FSsl, const_cast<std::string*>(&KeyPassword()));
  if (SSL_use_certificate_chain_file(FSsl, CertificateFile().c_str()) != 1 ||
      SSL_use_PrivateKey_file(FSsl, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_check_private_key(FSsl) != 1) {
    SetLastError(kOwnFailure, "TLS handshake failed: cannot use the client certificate " +
                                  CertificateFile() + ": " + LibraryReason(ERR_peek_last_error()));
    return false;
  }
  return true;
}

bool TSSLOpenSSL::Connect() {
  ResetLastError();
  EndLink(false);
  FEnded = false;
  FBroken = false;
  FBrokenCode = 0;
  FBrokenDesc.clear();
  FVerifyResult = X509_V_ERR_UNSPECIFIED;
  TTCPBlockSocket* socket = Socket();
  if (socket == nullptr || socket->Socket() == kInvalidSocket) {
    SetLastError(kOwnFailure, "TLS handshake failed: no open connection");
    return false;
  }
  FFd = socket->Socket();
  const std::string host = SNIHost().empty() ? socket->TargetHost() : SNIHost();
  if (!PrepareLink(host)) {
    ERR_clear_error();
    EndLink(false);
    return false;
  }
  FSavedFlags = ::fcntl(FFd, F_GETFL, 0);
  if (FSavedFlags != -1) ::fcntl(FFd, F_SETFL, FSavedFlags | O_NONBLOCK);

  int sslError = SSL_ERROR_NONE;
  const int r = Drive([this] { return SSL_connect(FSsl); }, WaitDeadline(HandshakeLimit()),
                      "TLS handshake", sslError);
  const int savedErrno = errno;
  FVerifyResult = static_cast<std::int32_t>(SSL_get_verify_result(FSsl));
  if (r != 1) {
    if (LastError() == 0) FailFromLibrary(sslError, savedErrno, "TLS handshake");
    EndLink(false);
    return false;
  }
  SetSSLEnabled(true);
  return true;
}

bool TSSLOpenSSL::Accept() {
  ResetLastError();
  SetLastError(kOwnFailure, "TLS server side is not supported");
  return false;
}

bool TSSLOpenSSL::EndLink(bool notify) {
  if (FSsl == nullptr) return false;
  bool sent = false;
  if (notify) {
    ERR_clear_error();
    // A non-blocking send of the alert: 0 or 1 means it went out.
    sent = SSL_shutdown(FSsl) >= 0;
  }
  SSL_free(FSsl);
  FSsl = nullptr;
  ERR_clear_error();
  const TTCPBlockSocket* socket = Socket();
  if (FSavedFlags != -1 && socket != nullptr && socket->Socket() == FFd) {
    ::fcntl(FFd, F_SETFL, FSavedFlags);
  }
  FSavedFlags = -1;
  FFd = -1;
  SetSSLEnabled(false);
  return sent;
}

bool TSSLOpenSSL::Shutdown() {
  ResetLastError();
  if (FSsl == nullptr) return true;
  // After the peer's close or a failure there is no one to tell.
  EndLink(!FEnded);
  return true;
}

bool TSSLOpenSSL::BiShutdown() {
  ResetLastError();
  if (FSsl == nullptr) return true;
  if (FEnded) {
    EndLink(false);
    return !FBroken;
  }
  const TDeadline deadline = WaitDeadline(HandshakeLimit());
  // SSL_shutdown: 1 both alerts done, 0 ours sent (the peer's comes after
  // whatever data it still sends, which is read and dropped), below 0 a
  // wait or a failure.
  int done = -1;
  while (done < 0) {
    ERR_clear_error();
    const int r = SSL_shutdown(FSsl);
    if (r >= 0) {
      done = r;
      break;
    }
    const int sslError = SSL_get_error(FSsl, r);
    if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
      FailFromLibrary(sslError, errno, "TLS shutdown");
      break;
    }
    if (!WaitHandle(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline.LeftMs(),
                    "TLS shutdown")) {
      break;
    }
  }
  char drain[4096];
  while (done == 0) {
    int sslError = SSL_ERROR_NONE;
    const int n = Drive([this, &drain] { return SSL_read(FSsl, drain, sizeof drain); }, deadline,
                        "TLS shutdown", sslError);
    if (n > 0) continue;
    if (sslError == SSL_ERROR_ZERO_RETURN) {
      done = 1;
    } else if (LastError() == 0) {
      FailFromLibrary(sslError, errno, "TLS shutdown");
    }
    break;
  }
  EndLink(false);
  return done == 1;
}

void TSSLOpenSSL::MarkEnded(bool broken) {
  FEnded = true;
  if (!broken) return;
  FBroken = true;
  FBrokenCode = LastError();
  FBrokenDesc = LastErrorDesc();
}

std::int32_t TSSLOpenSSL::SendBuffer(const void* buffer, std::int32_t len) {
  ResetLastError();
  if (FSsl == nullptr) {
    SetLastError(kOwnFailure, "TLS write failed: no TLS link");
    return -1;
  }
  if (len <= 0) return 0;
  const TTCPBlockSocket* socket = Socket();
  const std::int32_t limit =
      socket->NonblockSendTimeout() > 0 ? socket->NonblockSendTimeout() : kDefaultSSLTimeout;
  int sslError = SSL_ERROR_NONE;
  const int r = Drive([this, buffer, len] { return SSL_write(FSsl, buffer, len); },
                      WaitDeadline(limit), "TLS write", sslError);
  if (r > 0) return r;
  if (LastError() == 0) {
    FailFromLibrary(sslError, errno, "TLS write");
    MarkEnded(true);
  }
  return -1;
}

std::int32_t TSSLOpenSSL::RecvBuffer(void* buffer, std::int32_t len) {
  ResetLastError();
  if (FSsl == nullptr) {
    SetLastError(kOwnFailure, "TLS read failed: no TLS link");
    return -1;
  }
  if (FEnded) {
    if (!FBroken) return 0;
    SetLastError(FBrokenCode, FBrokenDesc);
    return -1;
  }
  if (len <= 0) return 0;
  int sslError = SSL_ERROR_NONE;
  // Bytes are announced before a read is made: a wait here is for the rest
  // of a record already begun.
  const int r = Drive([this, buffer, len] { return SSL_read(FSsl, buffer, len); },
                      WaitDeadline(HandshakeLimit()), "TLS read", sslError);
  if (r > 0) return r;
  if (LastError() != 0) return -1;  // a wait that ended: the link stands
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    if (Socket()->Aborted()) {
      SetLastError(WSAECONNABORTED, "TLS read aborted");
      MarkEnded(true);
      return -1;
    }
    MarkEnded(false);
    return 0;
  }
  FailFromLibrary(sslError, errno, "TLS read");
  MarkEnded(true);
  return -1;
}

void TSSLOpenSSL::TakeIn() {
  if (FSsl == nullptr || FEnded || SSL_pending(FSsl) > 0) return;
  ERR_clear_error();
  errno = 0;
  char probe = 0;
  const int r = SSL_peek(FSsl, &probe, 1);
  if (r > 0) return;
  const int savedErrno = errno;
  const int sslError = SSL_get_error(FSsl, r);
  if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return;
  }
  if (sslError == SSL_ERROR_ZERO_RETURN && !Socket()->Aborted()) {
    ERR_clear_error();
    MarkEnded(false);
    return;
  }
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    SetLastError(WSAECONNABORTED, "TLS read aborted");
  } else {
    FailFromLibrary(sslError, savedErrno, "TLS read");
  }
  MarkEnded(true);
}

std::int32_t TSSLOpenSSL::WaitingData() {
  if (FSsl == nullptr) return 0;
  const std::int32_t savedError = LastError();
  const std::string savedDesc = LastErrorDesc();
  TakeIn();
  // A query: what it found out is told by ReadReady and the next read.
  SetLastError(savedError, savedDesc);
  return SSL_pending(FSsl);
}

bool TSSLOpenSSL::ReadReady() {
  ResetLastError();
  if (FSsl == nullptr) return true;
  TakeIn();
  if (FEnded) {
    if (FBroken) SetLastError(FBrokenCode, FBrokenDesc);
    return true;
  }
  ResetLastError();
  return SSL_pending(FSsl) > 0;
}

std::string TSSLOpenSSL::GetSSLVersion() { return FSsl != nullptr ? SSL_get_version(FSsl) : ""; }

std::string TSSLOpenSSL::GetPeerSubject() {
  const X509* cert = FSsl != nullptr ? SSL_get0_peer_certificate(FSsl) : nullptr;
  return cert != nullptr ? NameLine(X509_get_subject_name(cert)) : "";
}

std::string TSSLOpenSSL::GetPeerIssuer() {
  const X509* cert = FSsl != nullptr ? SSL_get0_peer_certificate(FSsl) : nullptr;
  return cert != nullptr ? NameLine(X509_get_issuer_name(cert)) : "";
}

std::string TSSLOpenSSL::GetPeerName() {
  const X509* cert = FSsl != nullptr ? SSL_get0_peer_certificate(FSsl) : nullptr;
  if (cert == nullptr) return {};
  const X509_NAME* name = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string TSSLOpenSSL::GetPeerFingerprint() {
  const X509* cert = FSsl != nullptr ? SSL_get0_peer_certificate(FSsl) : nullptr;
  if (cert == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
  return HexUpper(digest, length);
}

std::string TSSLOpenSSL::GetCertInfo() {
  X509* cert = FSsl != nullptr ? SSL_get0_peer_certificate(FSsl) : nullptr;
  if (cert == nullptr) return {};
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return {};
  std::string text;
  if (X509_print(out, cert) == 1) {
    char* data = nullptr;
    const long length = BIO_ctrl(out, BIO_CTRL_INFO, 0, &data);
    if (length > 0) text.assign(data, static_cast<std::size_t>(length));
  }
  BIO_free(out);
  return text;
}

std::string TSSLOpenSSL::GetCipherName() {
  const SSL_CIPHER* cipher = FSsl != nullptr ? SSL_get_current_cipher(FSsl) : nullptr;
  return cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
}

std::int32_t TSSLOpenSSL::GetCipherBits() {
  const SSL_CIPHER* cipher = FSsl != nullptr ? SSL_get_current_cipher(FSsl) : nullptr;
  return cipher != nullptr ? SSL_CIPHER_get_bits(cipher, nullptr) : 0;
}

std::int32_t TSSLOpenSSL::GetCipherAlgBits() {
  const SSL_CIPHER* cipher = FSsl != nullptr ? SSL_get_current_cipher(FSsl) : nullptr;
  int algBits = 0;
  if (cipher != nullptr) SSL_CIPHER_get_bits(cipher, &algBits);
  return algBits;
}

std::int32_t TSSLOpenSSL::GetVerifyCert() {
  if (FSsl != nullptr) return static_cast<std::int32_t>(SSL_get_verify_result(FSsl));
  return FVerifyResult;
}
