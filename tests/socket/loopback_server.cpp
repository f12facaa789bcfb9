/*
 * Plays a list of steps on one accepted loopback connection from a background thread, while the
 * test drives its client on its own thread. The constructor binds and listens before it starts
 * that thread, so the port is known as soon as it returns; Run then accepts, walks the steps and
 * marks the end. FReceived and FDone are shared under FLock, and FChanged wakes a waiting test.
 * The atomic FStop is polled by the wait loops, which lets the destructor cut them short before it
 * joins.
 */
#include "socket/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace loopback {

namespace {

// The longest a server waits for its client to connect.
constexpr int kAcceptLimitMs = 10000;
// Waits are cut into slices of this length so that a raised stop flag is noticed within about 20
// ms.
constexpr int kSliceMs = 20;

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as a wait without limit.
int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TStep Send(std::string bytes) { return {TStep::TKind::Send, std::move(bytes), 0, 0}; }
TStep Pause(int ms) { return {TStep::TKind::Pause, {}, ms, 0}; }
TStep Close() { return {TStep::TKind::Close, {}, 0, 0}; }
TStep Recv(std::size_t count, int timeoutMs) { return {TStep::TKind::Recv, {}, timeoutMs, count}; }
TStep RecvToClose(int timeoutMs) { return {TStep::TKind::RecvToClose, {}, timeoutMs, 0}; }
TStep Hold(int ms) { return {TStep::TKind::Hold, {}, ms, 0}; }
TStep Flood(int ms) { return {TStep::TKind::Flood, {}, ms, 0}; }

TLoopbackServer::TLoopbackServer(std::vector<TStep> script, bool ipv6)
    : FScript(std::move(script)), FIPv6(ipv6) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  FListenFd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FListenFd < 0) return;
  // The zeroed port asks the system to pick a free one.
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(FListenFd, 4) != 0) {
    ::close(FListenFd);
    // Makes Listening() false; no thread has been started at this point.
    FListenFd = -1;
    return;
  }
  // getsockname needs the room available on entry and writes the chosen port over addr.
  len = sizeof(addr);
  ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  FPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last, because Run reads FListenFd without a lock.
  FThread = std::thread([this] { Run(); });
}

TLoopbackServer::~TLoopbackServer() {
  FStop.store(true);
  // Join before closing the listener, which Run may still be polling.
  if (FThread.joinable()) FThread.join();
  if (FListenFd >= 0) ::close(FListenFd);
}

bool TLoopbackServer::WaitDone(int timeoutMs) {
  std::unique_lock<std::mutex> lock(FLock);
  // The predicate covers a script that ended before this call. FDone is also set when no client
  // came.
  return FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FDone; });
}

std::string TLoopbackServer::Received() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FReceived;
}

void TLoopbackServer::Nap(int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!Stopped() && MsLeft(deadline) > 0) {
    // Nap(50) sleeps about 20, 20 and 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kSliceMs, MsLeft(deadline))));
  }
}

void TLoopbackServer::Run() {
  int conn = -1;
  const auto acceptDeadline = Clock::now() + std::chrono::milliseconds(kAcceptLimitMs);
  while (!Stopped() && MsLeft(acceptDeadline) > 0) {
    pollfd p{FListenFd, POLLIN, 0};
    if (::poll(&p, 1, kSliceMs) > 0) {
      conn = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      break;
    }
  }
  if (conn >= 0) {
    for (const TStep& step : FScript) {
      if (Stopped()) break;
      bool closed = false;
      switch (step.Kind) {
        case TStep::TKind::Send: {
          std::size_t done = 0;
          // send may accept only part of the bytes, so the rest is offered again.
          while (done < step.Bytes.size()) {
            const ssize_t r = ::send(conn, step.Bytes.data() + done, step.Bytes.size() - done, MSG_NOSIGNAL);
            if (r <= 0) break;
            done += static_cast<std::size_t>(r);
          }
          break;
        }
        case TStep::TKind::Pause:
          Nap(step.Ms);
          break;
        case TStep::TKind::Close:
          ::close(conn);
          // Keeps the close after the loop from closing the same descriptor number twice.
          conn = -1;
          closed = true;
          break;
        case TStep::TKind::Recv:
        case TStep::TKind::RecvToClose: {
          const auto deadline = Clock::now() + std::chrono::milliseconds(step.Ms);
          std::size_t got = 0;
          // Count is a threshold, not a cap: with Count 5 and 8 bytes waiting, one recv takes all
          // 8.
          while (!Stopped() && MsLeft(deadline) > 0 &&
                 (step.Kind == TStep::TKind::RecvToClose || got < step.Count)) {
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, std::min(kSliceMs, MsLeft(deadline))) <= 0) continue;
            char buf[65536];
            const ssize_t r = ::recv(conn, buf, sizeof(buf), 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
            // Locked per chunk, so Received() can look in while the step is still reading.
            std::lock_guard<std::mutex> lock(FLock);
            FReceived.append(buf, static_cast<std::size_t>(r));
          }
          break;
        }
        case TStep::TKind::Hold:
          Nap(step.Ms);
          break;
        case TStep::TKind::Flood: {
          const std::string chunk(16384, 'f');
          const auto deadline = Clock::now() + std::chrono::milliseconds(step.Ms);
          while (!Stopped() && MsLeft(deadline) > 0) {
            pollfd p{conn, POLLOUT, 0};
            // Waiting for room first keeps a peer that never reads from blocking the thread past
            // the deadline.
            if (::poll(&p, 1, std::min(kSliceMs, MsLeft(deadline))) <= 0) continue;
            // A partial send needs no follow-up, as every byte is the same; EAGAIN only means the
            // buffer is full again.
            if (::send(conn, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
              break;
          }
          break;
        }
      }
      if (closed) break;
    }
    if (conn >= 0) ::close(conn);
  }
  {
    // Set under the lock so that a waiter between its check and its sleep cannot miss the
    // notification.
    std::lock_guard<std::mutex> lock(FLock);
    FDone = true;
  }
  FChanged.notify_all();
}

}  // namespace loopback
