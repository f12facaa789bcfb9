/*
 * Runs the server's side of TLS with OpenSSL reading and writing memory buffers instead of a
 * socket. Bytes from the client go through FRaw into FNetIn, and records the library makes collect
 * in FNetOut until Drain takes them. Handshake and the reading methods share one loop: try the
 * library, and when it wants more input let PumpIn fetch some before the deadline. Handshake has
 * to succeed before a script reads or sends application data.
 */
#include "support/tlspeer.h"

#include <openssl/err.h>

#include <stdexcept>

namespace zentrelix::test {
namespace {

// Takes the oldest entry off the thread's OpenSSL error queue, so a second call reports the next
// one. The callers' ERR_clear_error keeps stale entries from being reported here.
std::string LibraryError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

TlsPeer::TlsPeer(ScriptPeer& peer, const TlsFiles& files, int maxVersion) : FPeer(peer) {
  FContext = SSL_CTX_new(TLS_server_method());
  if (FContext == nullptr) throw std::runtime_error("SSL_CTX_new: " + LibraryError());
  if (SSL_CTX_use_certificate_chain_file(FContext, files.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(FContext, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed by hand,
    // after the reason has been read.
    const std::string reason = LibraryError();
    SSL_CTX_free(FContext);
    throw std::runtime_error("cannot use " + files.cert + ": " + reason);
  }
  if (maxVersion != 0) SSL_CTX_set_max_proto_version(FContext, maxVersion);
  FSsl = SSL_new(FContext);
  FNetIn = BIO_new(BIO_s_mem());
  FNetOut = BIO_new(BIO_s_mem());
  // An empty input asks for more rather than reading as the end.
  BIO_set_mem_eof_return(FNetIn, -1);
  // FSsl takes over both buffers here; SSL_free releases them, and the destructor must not free
  // them again.
  SSL_set_bio(FSsl, FNetIn, FNetOut);
  SSL_set_accept_state(FSsl);
  // What the fixture read before the layer began is the layer's.
  FRaw = peer.TakePending();
}

TlsPeer::~TlsPeer() {
  SSL_free(FSsl);
  SSL_CTX_free(FContext);
}

std::string TlsPeer::Drain() {
  std::string out;
  char buffer[16384];
  int n = 0;
  // An empty memory buffer makes BIO_read return a value below 1, which ends the loop.
  while ((n = BIO_read(FNetOut, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool TlsPeer::Flush() {
  const std::string out = Drain();
  return out.empty() || FPeer.Send(out);
}

bool TlsPeer::PumpIn(Clock::time_point deadline) {
  // Leftover bytes go in before the connection is read again, so what TakePending handed over at
  // construction is used first, without waiting.
  if (FRaw.empty()) {
    if (ReadSome(FPeer.Handle(), FRaw, deadline) != ReadResult::Data) return false;
  }
  const int n = BIO_write(FNetIn, FRaw.data(), static_cast<int>(FRaw.size()));
  if (n > 0) FRaw.erase(0, static_cast<std::size_t>(n));
  return true;
}

bool TlsPeer::Handshake(int waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(FSsl);
    // The result is read before Flush does anything else, and Flush runs before the result is
    // judged. That way the last handshake messages still go out on success, and an alert still
    // goes out on failure.
    const int error = SSL_get_error(FSsl, r);
    if (!Flush()) {
      FError = "the client went away";
      return false;
    }
    if (r == 1) return true;
    if (error != SSL_ERROR_WANT_READ) {
      FError = "handshake failed: " + LibraryError();
      return false;
    }
    if (!PumpIn(deadline)) {
      FError = "the client went away or fell silent during the handshake";
      return false;
    }
  }
}

std::string TlsPeer::ServerName() const {
  const char* name = SSL_get_servername(FSsl, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? name : "";
}

std::string TlsPeer::Version() const { return SSL_get_version(FSsl); }

std::string TlsPeer::ReadUntil(std::string_view token, int waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // With "\r\n\r\n" as token, a head followed by "body" is returned through the blank line and
    // "body" stays in FPlain for the next call. After a timeout the partial text stays there too.
    const auto end = FPlain.find(token);
    if (end != std::string::npos) {
      std::string taken = FPlain.substr(0, end + token.size());
      FPlain.erase(0, end + token.size());
      return taken;
    }
    char buffer[16384];
    ERR_clear_error();
    const int n = SSL_read(FSsl, buffer, sizeof buffer);
    if (n > 0) {
      FPlain.append(buffer, static_cast<std::size_t>(n));
      FReceived.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A read can make the library write as well, an alert for a bad record for example.
    Flush();
    if (SSL_get_error(FSsl, n) != SSL_ERROR_WANT_READ || !PumpIn(deadline)) return "";
  }
}

bool TlsPeer::WaitCloseNotify(int waitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    char buffer[16384];
    ERR_clear_error();
    const int n = SSL_read(FSsl, buffer, sizeof buffer);
    if (n > 0) {
      // These bytes go to FReceived alone, so a later ReadUntil does not find them.
      FReceived.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    const int error = SSL_get_error(FSsl, n);
    if (error == SSL_ERROR_ZERO_RETURN) return true;
    if (error != SSL_ERROR_WANT_READ || !PumpIn(deadline)) return false;
  }
}

// One call can make several records: 20000 bytes need at least two, as a TLS record carries at
// most 16384. Drain also returns anything still waiting in FNetOut. Held records must be sent in
// the order they were made, because TLS numbers them implicitly.
std::string TlsPeer::Seal(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const int n = SSL_write(FSsl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return Drain();
}

bool TlsPeer::Send(std::string_view bytes) { return SendRaw(Seal(bytes)); }

bool TlsPeer::SendRaw(std::string_view wire) { return wire.empty() || FPeer.Send(wire); }

void TlsPeer::CloseNotify() {
  // A single call queues the alert without waiting for the client's own; WaitCloseNotify does
  // that.
  SSL_shutdown(FSsl);
  Flush();
}

}  // namespace zentrelix::test
