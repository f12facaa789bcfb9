/*
 * Gives blocking-style socket calls a time limit by putting poll before each operation that could
 * wait. The timed calls turn their timeout into one deadline at the start, and each wait takes
 * only what is left of it, so many small pieces cannot stretch the total. Descriptors stay in a
 * local owner until everything has succeeded, so an early return closes them. The receive calls
 * append to the caller's string and count what it already holds, which lets a test read a header
 * first and the rest later.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zentrelix::test {
namespace {

// An IPv4 or IPv6 literal with a port, as the socket calls want it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* Raw() { return reinterpret_cast<sockaddr*>(&storage); }
};

bool MakeAddress(const std::string& ip, std::uint16_t port, SocketAddress& address) {
  address = SocketAddress{};
  // The address is built in its own type and copied over, so the generic storage is never written
  // through a pointer of another type. IPv4 is tried first; text that is neither kind of literal
  // gives false, as no name is resolved.
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
    return true;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&address.storage, &v6, sizeof v6);
    address.length = sizeof v6;
    return true;
  }
  return false;
}

std::uint16_t PortOf(const SocketAddress& address) {
  if (address.storage.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address.storage, sizeof v6);
    return ntohs(v6.sin6_port);
  }
  sockaddr_in v4{};
  std::memcpy(&v4, &address.storage, sizeof v4);
  return ntohs(v4.sin_port);
}

}  // namespace

long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The result goes to poll, where a negative number would mean waiting without end, so a past
  // deadline becomes 0, a mere look. The upper cap keeps a far deadline within int.
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

Fd::~Fd() { Reset(); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken; the self-check above keeps
    // a move onto itself from closing what it should keep.
    Reset();
    FFd = other.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = FFd;
  FFd = -1;
  return fd;
}

void Fd::Reset() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

LoopbackSocket::LoopbackSocket(const std::string& ip, int backlog) : FIP(ip) {
  SocketAddress address;
  // Port 0 asks the system for a free port, which getsockname reports after the bind.
  if (!MakeAddress(ip, 0, address)) return;
  Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() || ::bind(fd.Get(), address.Raw(), address.length) != 0) return;
  if (backlog != kBoundOnly && ::listen(fd.Get(), backlog) != 0) return;
  // getsockname reads this as the room available and overwrites it with the size used.
  address.length = sizeof address.storage;
  if (::getsockname(fd.Get(), address.Raw(), &address.length) != 0) return;
  FPort = PortOf(address);
  // Only the last step fills the member, so each failure above leaves Valid() false and Port() 0.
  FFd = std::move(fd);
}

std::string LoopbackSocket::HostPort() const {
  if (FIP.find(':') != std::string::npos) return "[" + FIP + "]:" + PortText();
  return FIP + ":" + PortText();
}

WaitResult WaitForFd(int fd, short events, Clock::time_point deadline) {
  // An interrupted poll starts again with the time still left. The bound on the rounds ends the
  // loop even under a steady stream of signals.
  for (int i = 0; i < 1000; ++i) {
    pollfd entry{fd, events, 0};
    const int n = ::poll(&entry, 1, MsLeft(deadline));
    // Ready also covers an error or hang-up that poll reports; the caller's next socket call finds
    // out which.
    if (n > 0) return WaitResult::Ready;
    if (n == 0) return WaitResult::TimedOut;
    if (errno != EINTR) return WaitResult::Failed;
  }
  return WaitResult::Failed;
}

ReadResult ReadSome(int fd, std::string& out, Clock::time_point deadline) {
  for (int i = 0; i < 1000; ++i) {
    const WaitResult ready = WaitForFd(fd, POLLIN, deadline);
    if (ready == WaitResult::TimedOut) return ReadResult::TimedOut;
    if (ready == WaitResult::Failed) return ReadResult::Closed;
    char buffer[16384];
    // Readiness is only a hint, and a plain recv could block beyond the deadline if the data were
    // gone. With MSG_DONTWAIT that case gives EAGAIN and the loop waits again.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      return ReadResult::Data;
    }
    if (n == 0) return ReadResult::Closed;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return ReadResult::Closed;
  }
  return ReadResult::TimedOut;
}

ConnectResult ConnectTcp(const std::string& ip, std::uint16_t port, int timeoutMs, Fd& out) {
  SocketAddress address;
  if (!MakeAddress(ip, port, address)) return ConnectResult::Failed;
  Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return ConnectResult::Failed;
  if (::connect(fd.Get(), address.Raw(), address.length) != 0) {
    if (errno == ECONNREFUSED) return ConnectResult::Refused;
    if (errno != EINPROGRESS) return ConnectResult::Failed;
    if (WaitForFd(fd.Get(), POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs)) !=
        WaitResult::Ready)
      return ConnectResult::TimedOut;
    // Writable means the connect has ended, not that it succeeded; SO_ERROR holds the outcome and
    // separates a refusal from other failures.
    int err = 0;
    socklen_t length = sizeof err;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &length);
    if (err == ECONNREFUSED) return ConnectResult::Refused;
    if (err != 0) return ConnectResult::Failed;
  }
  // The helpers below wait with poll; the socket itself may block again.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  out = std::move(fd);
  return ConnectResult::Connected;
}

bool SendAll(int fd, std::string_view bytes, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (WaitForFd(fd, POLLOUT, deadline) != WaitResult::Ready) return false;
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test. A partial send moves `sent` on, and the next round sends the rest.
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool RecvAtLeast(int fd, std::string& out, std::size_t count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The count is the total size of `out`, not the number of new bytes: with 2 bytes already there
  // and a count of 10, 8 more are enough. It may end up longer than asked.
  while (out.size() < count) {
    if (ReadSome(fd, out, deadline) != ReadResult::Data) return false;
  }
  return true;
}

bool RecvUntil(int fd, std::string& out, std::string_view token, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The whole text is searched each time, so a token split over two receives is found. Bytes that
  // came after it stay in `out`.
  while (out.find(token) == std::string::npos) {
    if (ReadSome(fd, out, deadline) != ReadResult::Data) break;
  }
  return out.find(token) != std::string::npos;
}

bool RecvToClose(int fd, std::string& out, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const ReadResult got = ReadSome(fd, out, deadline);
    if (got == ReadResult::Closed) return true;
    if (got == ReadResult::TimedOut) return false;
  }
}

bool StaysSilent(int fd, int waitMs) {
  std::string got;
  // Data and a close both end the wait early and give false.
  return ReadSome(fd, got, Clock::now() + std::chrono::milliseconds(waitMs)) ==
         ReadResult::TimedOut;
}

std::uint16_t PickFreePort() {
  const LoopbackSocket socket("127.0.0.1", LoopbackSocket::kBoundOnly);
  if (!socket.Valid()) throw std::runtime_error("cannot bind a loopback port");
  return socket.Port();
}

bool WaitForPort(const std::string& ip, std::uint16_t port, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    Fd fd;
    // One try gets at most 500 ms, so a lost one leaves time for another. The added 1 keeps a
    // remainder below a millisecond from becoming a timeout of 0.
    if (ConnectTcp(ip, port, std::min(500, MsLeft(deadline) + 1), fd) == ConnectResult::Connected)
      return true;
    // A refused connect returns at once; the pause keeps the loop from spinning until the server
    // listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zentrelix::test
