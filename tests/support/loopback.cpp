#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace zentrelix::test {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; false on timeout.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (int i = 0; i < 1000; ++i) {
    pollfd pfd{fd, events, 0};
    int n = ::poll(&pfd, 1, MsLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
  return false;
}

// One receive with a deadline: >0 bytes, 0 on close, -1 on timeout/error.
ssize_t RecvSome(int fd, std::string& out, Clock::time_point deadline) {
  if (!WaitFor(fd, POLLIN, deadline)) {
    errno = ETIMEDOUT;
    return -1;
  }
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -2;
  return n;
}

}  // namespace

Fd::~Fd() {
  if (FFd >= 0) ::close(FFd);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (FFd >= 0) ::close(FFd);
    FFd = other.Release();
  }
  return *this;
}

int Fd::Release() {
  int fd = FFd;
  FFd = -1;
  return fd;
}

ConnectResult ConnectTcp(const std::string& ip, std::uint16_t port, int timeoutMs, Fd& out) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    len = sizeof *sin;
  } else if (inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    len = sizeof *sin6;
  } else {
    return ConnectResult::Failed;
  }
  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return ConnectResult::Failed;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno == ECONNREFUSED) return ConnectResult::Refused;
    if (errno != EINPROGRESS) return ConnectResult::Failed;
    if (!WaitFor(fd.Get(), POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs)))
      return ConnectResult::TimedOut;
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err == ECONNREFUSED) return ConnectResult::Refused;
    if (err != 0) return ConnectResult::Failed;
  }
  // The helpers below wait with poll; the socket itself may block again.
  int flags = fcntl(fd.Get(), F_GETFL);
  fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  out = std::move(fd);
  return ConnectResult::Connected;
}

bool SendAll(int fd, std::string_view bytes, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool RecvAtLeast(int fd, std::string& out, std::size_t count, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < count) {
    ssize_t n = RecvSome(fd, out, deadline);
    if (n == 0 || n == -1) return false;
  }
  return true;
}

bool RecvUntil(int fd, std::string& out, std::string_view token, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.find(token) == std::string::npos) {
    ssize_t n = RecvSome(fd, out, deadline);
    if (n == 0 || n == -1) return out.find(token) != std::string::npos;
  }
  return true;
}

bool RecvToClose(int fd, std::string& out, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ssize_t n = RecvSome(fd, out, deadline);
    if (n == 0) return true;
    if (n == -1) return errno == ECONNRESET;
  }
}

bool StaysSilent(int fd, int waitMs) {
  std::string got;
  auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    ssize_t n = RecvSome(fd, got, deadline);
    if (n == -1) return got.empty() && MsLeft(deadline) == 0;
    if (n >= 0) return false;  // data or a close: not silent
  }
}

std::uint16_t PickFreePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  socklen_t len = sizeof sin;
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

bool WaitForPort(const std::string& ip, std::uint16_t port, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    Fd fd;
    if (ConnectTcp(ip, port, std::min(500, MsLeft(deadline) + 1), fd) == ConnectResult::Connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zentrelix::test
