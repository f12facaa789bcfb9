/*
 * Runs a test's callback against one accepted loopback connection on a separate thread and records
 * the bytes it reads. The listener is opened in the constructor, so a client may connect before
 * the thread reaches accept. The connection object gathers its transcript without a lock, as only
 * the script's thread touches it; Run copies it under FLock once the script returns. Finish joins
 * the thread before it reads that copy, and both Accepted and the destructor go through Finish.
 * Two helpers convert between bytes and hex text for comparisons.
 */
#include "socket/socks_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace socks_fixture {

namespace {

int NowMs() {
  using namespace std::chrono;
  // The mask keeps the value at or below 1073741823, so adding a wait of some seconds stays well
  // inside an int. The result is only good for differences.
  return static_cast<int>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() & 0x3FFFFFFF);
}

// A listening (or, with listen false, merely bound) loopback socket.
int OpenLoopback(const std::string& host, bool listen, std::uint16_t& port) {
  // A colon occurs in IPv6 literals but not in IPv4 ones, so it decides the family.
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &in4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  // The order matters: getsockname can report the chosen port only after bind. With listen false
  // the second test is skipped.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      (listen && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("loopback bind failed for " + host);
  }
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// A signal that interrupts poll is no answer, so the wait is repeated. A hang-up or error also
// counts as readable; the recv that follows then reports it.
bool WaitReadable(int fd, int waitMs) {
  pollfd entry{fd, POLLIN, 0};
  int result = 0;
  do {
    result = ::poll(&entry, 1, waitMs);
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

}  // namespace

// False stands for a timeout, a close and an error alike, so callers simply stop reading.
bool TScriptConnection::ReadSome(std::string& into, int waitMs) {
  if (!WaitReadable(FFd, waitMs)) return false;
  char buffer[4096];
  const ssize_t got = ::recv(FFd, buffer, sizeof buffer, 0);
  if (got <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(got));
  FTranscript.append(buffer, static_cast<std::size_t>(got));
  return true;
}

std::string TScriptConnection::Read(std::size_t count) {
  std::string out;
  const int deadline = NowMs() + kScriptWaitMs;
  while (out.size() < count) {
    const int left = deadline - NowMs();
    if (left <= 0 || !WaitReadable(FFd, left)) break;
    char buffer[4096];
    // Asks for no more than is missing: Read(10) with 12 bytes waiting leaves 2 for the next read.
    const std::size_t want = std::min(count - out.size(), sizeof buffer);
    const ssize_t got = ::recv(FFd, buffer, want, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    FTranscript.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Returns what has arrived, without the token, if the time runs out or the peer closes. An empty
// token matches at once and reads nothing.
std::string TScriptConnection::ReadUntil(std::string_view token) {
  std::string out;
  const int deadline = NowMs() + kScriptWaitMs;
  // One byte at a time, so that nothing past the token is taken from the
  // client's later messages.
  while (out.find(token) == std::string::npos) {
    const int left = deadline - NowMs();
    if (left <= 0 || !WaitReadable(FFd, left)) break;
    char byte = 0;
    if (::recv(FFd, &byte, 1, 0) != 1) break;
    out += byte;
    FTranscript += byte;
  }
  return out;
}

std::string TScriptConnection::ReadToClose(int waitMs) {
  std::string out;
  const int deadline = NowMs() + waitMs;
  // The remaining time is worked out anew on each pass, so a peer that trickles bytes cannot
  // stretch the wait.
  for (int left = waitMs; left > 0; left = deadline - NowMs()) {
    if (!ReadSome(out, left)) break;
  }
  return out;
}

// A failed send returns silently; the script learns of a lost peer only from its next read.
void TScriptConnection::Send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t result = ::send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (result <= 0) return;
    sent += static_cast<std::size_t>(result);
  }
}

TScriptedServer::TScriptedServer(TScript script, std::string host, int acceptWaitMs)
    : FScript(std::move(script)), FHost(std::move(host)), FAcceptWaitMs(acceptWaitMs) {
  FListenFd = OpenLoopback(FHost, true, FPort);
  // Started in the body, when every member is initialised; FThread is declared before FLock and
  // the results it guards.
  FThread = std::thread([this] { Run(); });
}

TScriptedServer::~TScriptedServer() {
  Finish();
  if (FListenFd >= 0) ::close(FListenFd);
}

// Without a client the script never runs, and both the transcript and FAccepted keep their initial
// values.
void TScriptedServer::Run() {
  if (!WaitReadable(FListenFd, FAcceptWaitMs)) return;
  const int fd = ::accept(FListenFd, nullptr, nullptr);
  if (fd < 0) return;
  TScriptConnection connection(fd);
  {
    std::lock_guard<std::mutex> guard(FLock);
    FAccepted = true;
  }
  FScript(connection);
  ::close(fd);
  std::lock_guard<std::mutex> guard(FLock);
  FTranscript = connection.Transcript();
}

// Can be called repeatedly, as the join happens once. FFinished is not guarded by the lock, so
// calls belong on one thread.
std::string TScriptedServer::Finish() {
  if (!FFinished) {
    if (FThread.joinable()) FThread.join();
    FFinished = true;
  }
  std::lock_guard<std::mutex> guard(FLock);
  return FTranscript;
}

bool TScriptedServer::Accepted() {
  // Waiting first makes the answer final. Finish has released FLock by the time it returns, so it
  // can be locked again here.
  Finish();
  std::lock_guard<std::mutex> guard(FLock);
  return FAccepted;
}

TClosedPort::TClosedPort() {
  FFd = OpenLoopback("127.0.0.1", false, FPort);
}

TClosedPort::~TClosedPort() {
  if (FFd >= 0) ::close(FFd);
}

std::string Hex(std::string_view text) {
  std::string bytes;
  int nibbles = 0;
  int value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Anything but a hex digit is skipped without ending a pair, so "0 5" also gives 0x05.
    if (digit < 0) continue;
    value = value * 16 + digit;
    // For "1F", value goes from 1 to 1 * 16 + 15 = 31 and is stored. A single digit left at the
    // end is dropped.
    if (++nibbles == 2) {
      bytes += static_cast<char>(value);
      nibbles = 0;
      value = 0;
    }
  }
  return bytes;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    if (!text.empty()) text += ' ';
    // Where char is signed, a byte from 0x80 up would be negative and index outside kDigits; as
    // unsigned, 0xA5 gives 10 and 5, hence "A5".
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace socks_fixture
