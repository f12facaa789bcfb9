// Plain-socket helpers for tests that speak to servers directly, without
// the project's own network code, and the ground the loopback fixture
// servers stand on (support/scriptserver.h): listening, bounded waits,
// bounded reads and writes. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentrelix::test {

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`, for the printouts of a test.
long ElapsedMs(Clock::time_point start);

// Milliseconds left until `deadline`, never below 0.
int MsLeft(Clock::time_point deadline);

// Owns one socket descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : FFd(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : FFd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release();
  void Reset();

 private:
  int FFd = -1;
};

// A TCP socket on a loopback address ("127.0.0.1", "::1", any 127.x.y.z)
// with a port the system picks. With a backlog it listens; without one it
// is only bound, so that the port stays taken and every connect to it is
// refused. Invalid when the address cannot be had (no IPv6, say).
class LoopbackSocket {
 public:
  static constexpr int kBoundOnly = -1;

  explicit LoopbackSocket(const std::string& ip = "127.0.0.1", int backlog = 16);

  bool Valid() const { return FFd.Valid(); }
  int Get() const { return FFd.Get(); }
  const std::string& IP() const { return FIP; }
  std::uint16_t Port() const { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }
  // "ip:port" as a proxy line is written ("[ip]:port" for IPv6).
  std::string HostPort() const;

 private:
  Fd FFd;
  std::string FIP;
  std::uint16_t FPort = 0;
};

// A loopback port nobody listens on, held for the object's life so that no
// other test can take it: a connect to it is refused at once.
class ClosedPort {
 public:
  ClosedPort() : FSocket("127.0.0.1", LoopbackSocket::kBoundOnly) {}
  std::uint16_t Port() const { return FSocket.Port(); }
  std::string PortText() const { return FSocket.PortText(); }
  std::string HostPort() const { return FSocket.HostPort(); }

 private:
  LoopbackSocket FSocket;
};

enum class WaitResult { Ready, TimedOut, Failed };

// Waits for `events` on fd until the deadline (EINTR is waited through).
WaitResult WaitForFd(int fd, short events, Clock::time_point deadline);

enum class ReadResult { Data, Closed, TimedOut };

// One receive of what is there, appended to `out`, waiting until the
// deadline for something to come. A reset by the peer counts as its close.
ReadResult ReadSome(int fd, std::string& out, Clock::time_point deadline);

enum class ConnectResult { Connected, Refused, TimedOut, Failed };

// Connects to ip:port (IPv4 or IPv6 literal) within timeoutMs.
ConnectResult ConnectTcp(const std::string& ip, std::uint16_t port, int timeoutMs, Fd& out);

bool SendAll(int fd, std::string_view bytes, int timeoutMs = 5000);

// Receives until `out` holds at least `count` bytes, the peer closes, or the
// time runs out. Returns true when the count was reached.
bool RecvAtLeast(int fd, std::string& out, std::size_t count, int timeoutMs = 5000);

// Receives until the text contains `token`; true when it does.
bool RecvUntil(int fd, std::string& out, std::string_view token, int timeoutMs = 5000);

// Receives until the peer closes (true) or the time runs out (false).
bool RecvToClose(int fd, std::string& out, int timeoutMs = 5000);

// True when nothing at all arrives within waitMs (the peer stays silent
// and keeps the connection open).
bool StaysSilent(int fd, int waitMs);

// A loopback port that was free a moment ago: bound on 127.0.0.1:0 and
// closed again. Callers retry when a bind on it then fails.
std::uint16_t PickFreePort();

// Waits until ip:port accepts a connection, up to timeoutMs.
bool WaitForPort(const std::string& ip, std::uint16_t port, int timeoutMs);

}  // namespace zentrelix::test
