#include "http/http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace httptest {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Waits happen in slices so that a stopping server is noticed quickly.
constexpr int kSliceMs = 50;

}  // namespace

TFixtureConnection::TFixtureConnection(TFixtureServer& server, int fd, int index)
    : FServer(server), FFd(fd), FIndex(index) {}

TFixtureConnection::~TFixtureConnection() { Close(); }

bool TFixtureConnection::WaitReadable(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!FServer.Stopping()) {
    pollfd pfd{FFd, POLLIN, 0};
    const int left = MsLeft(end);
    const int r = ::poll(&pfd, 1, std::min(left, kSliceMs));
    if (r > 0) return true;
    if (r < 0 || left == 0) return false;
  }
  return false;
}

bool TFixtureConnection::Fill(int timeoutMs) {
  if (FFd < 0 || !WaitReadable(timeoutMs)) return false;
  char buf[65536];
  const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  FPending.append(buf, static_cast<std::size_t>(n));
  FReceived.append(buf, static_cast<std::size_t>(n));
  FServer.Record(FIndex, FReceived);
  return true;
}

std::string TFixtureConnection::ReadHead(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto pos = FPending.find("\r\n\r\n");
    if (pos != std::string::npos) {
      std::string head = FPending.substr(0, pos + 4);
      FPending.erase(0, pos + 4);
      return head;
    }
    if (MsLeft(end) == 0 || !Fill(MsLeft(end))) return std::string();
  }
}

std::string TFixtureConnection::ReadBytes(std::size_t n, int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (FPending.size() < n) {
    if (MsLeft(end) == 0 || !Fill(MsLeft(end))) break;
  }
  const std::size_t count = std::min(n, FPending.size());
  std::string out = FPending.substr(0, count);
  FPending.erase(0, count);
  return out;
}

bool TFixtureConnection::Send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size() && FFd >= 0) {
    const ssize_t n = ::send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return sent == bytes.size();
}

void TFixtureConnection::Trickle(std::string_view bytes, int pauseMs) {
  for (const char c : bytes) {
    if (FServer.Stopping() || !Send(std::string_view(&c, 1))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

void TFixtureConnection::Flood(std::string_view pattern, int durationMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(durationMs);
  while (!FServer.Stopping() && MsLeft(end) > 0) {
    // Wait until the client takes more, so a client that stopped reading
    // does not keep this thread in a blocked send.
    pollfd pfd{FFd, POLLOUT, 0};
    const int r = ::poll(&pfd, 1, std::min(MsLeft(end), kSliceMs));
    if (r < 0 || (r > 0 && (pfd.revents & (POLLERR | POLLHUP)))) return;
    if (r == 0) continue;
    const ssize_t n = ::send(FFd, pattern.data(), pattern.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

bool TFixtureConnection::WaitClientClose(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (MsLeft(end) > 0) {
    if (FFd < 0 || !WaitReadable(MsLeft(end))) return false;
    char buf[4096];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    FReceived.append(buf, static_cast<std::size_t>(n));
    FServer.Record(FIndex, FReceived);
  }
  return false;
}

void TFixtureConnection::Idle(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!FServer.Stopping() && MsLeft(end) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(MsLeft(end), kSliceMs)));
  }
}

void TFixtureConnection::Close() {
  if (FFd >= 0) {
    ::close(FFd);
    FFd = -1;
  }
}

TFixtureServer::TFixtureServer(TScript script, int maxConnections) : FScript(std::move(script)) {
  FListenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (FListenFd < 0) throw std::runtime_error("fixture: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListenFd, 16) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(FListenFd);
    throw std::runtime_error("fixture: bind/listen failed");
  }
  FPort = ntohs(addr.sin_port);
  FThread = std::thread([this, maxConnections] { Run(maxConnections); });
}

TFixtureServer::~TFixtureServer() {
  FStop.store(true);
  if (FThread.joinable()) FThread.join();
  ::close(FListenFd);
}

std::string TFixtureServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + PortText() + path;
}

std::vector<std::string> TFixtureServer::Received() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FReceived;
}

void TFixtureServer::Record(int index, const std::string& received) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FReceived.size() <= static_cast<std::size_t>(index)) FReceived.resize(index + 1);
  FReceived[index] = received;
}

void TFixtureServer::Run(int maxConnections) {
  int served = 0;
  while (!FStop.load() && served < maxConnections) {
    pollfd pfd{FListenFd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, kSliceMs);
    if (r <= 0) continue;
    const int fd = ::accept(FListenFd, nullptr, nullptr);
    if (fd < 0) continue;
    FAccepted.fetch_add(1);
    TFixtureConnection conn(*this, fd, served++);
    Record(conn.Index(), std::string());
    FScript(conn);
  }
}

std::string Reply(int code, const std::string& reason, const std::string& body,
                  const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

}  // namespace httptest
