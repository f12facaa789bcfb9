// Plain-socket helpers for tests that speak to fixture servers directly,
// without the project's own network code. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zentrelix::test {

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

 private:
  int FFd = -1;
};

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
