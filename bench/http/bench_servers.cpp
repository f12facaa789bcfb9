/*
 * Accepts loopback connections on one thread and hands each to a worker thread, which runs the
 * handler, closes the descriptor and raises a done flag. A handler ends its connection by
 * returning. The two forwarders read an opening request, connect to the target it names and then
 * let Relay copy bytes both ways. Waits for incoming data poll in short slices and check the
 * shared stop flag, which is how the destructor gets idle threads to finish; a blocking send or
 * connect does not look at it.
 */
#include "bench_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace benchhttp {

namespace {

// Milliseconds per poll, and so about the longest an idle thread takes to notice the stop flag.
constexpr int kSliceMs = 100;

// True can also mean a hangup or socket error, which the caller's recv then reports; false means
// stop or a failed poll.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, kSliceMs);
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process. A size of 0 succeeds without
// touching the socket, so callers can pass an empty `pending`.
bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until a blank line; whatever came after it stays in `rest`.
bool ReadHead(int fd, const std::atomic<bool>& stop, std::string& pending, std::string& head) {
  for (;;) {
    // Searching before receiving serves a request that arrived together with the previous one.
    // With "A\r\n\r\nB" pending, end is 1, head takes 5 bytes and "B" stays.
    const auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      return true;
    }
    if (pending.size() > 65536 || !WaitReadable(fd, stop)) return false;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// Never asks for more than is still due, so bytes behind a SOCKS message stay in the socket for
// the next read or for Relay.
bool ReadExact(int fd, const std::atomic<bool>& stop, char* out, std::size_t size) {
  while (size > 0) {
    if (!WaitReadable(fd, stop)) return false;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The caller owns the returned descriptor; -1 means failure. inet_pton accepts dotted IPv4 only,
// so a host name such as "localhost" fails here.
int ConnectTo(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Leaves both descriptors open for the caller to close. The end of either direction ends both.
void Relay(int a, int b, const std::atomic<bool>& stop) {
  char buf[65536];
  while (!stop.load()) {
    pollfd pfd[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int r = ::poll(pfd, 2, kSliceMs);
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hangup and error bits count too: recv then returns 0 or less and the relay ends.
      if (pfd[i].revents == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(to, buf, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace

// Port 0 in the zeroed address lets the system choose, and getsockname reads the choice back. The
// thread starts last, once the descriptor and port it relies on are set.
TLoopbackServer::TLoopbackServer(THandler handler) : FHandler(std::move(handler)) {
  FListenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (FListenFd < 0 || ::bind(FListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListenFd, 128) != 0 ||
      ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("bench server: cannot listen on 127.0.0.1");
  }
  FPort = ntohs(addr.sin_port);
  FThread = std::thread([this] { Run(); });
}

TLoopbackServer::~TLoopbackServer() {
  FStop.store(true);
  // The accepting thread goes first: after this join nothing adds to FWorkers, so the list can be
  // walked without the lock.
  FThread.join();
  for (TWorker& worker : FWorkers) worker.Thread.join();
  ::close(FListenFd);
}

void TLoopbackServer::Run() {
  while (!FStop.load()) {
    pollfd pfd{FListenFd, POLLIN, 0};
    if (::poll(&pfd, 1, kSliceMs) <= 0) continue;
    const int fd = ::accept(FListenFd, nullptr, nullptr);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(FLock);
    JoinFinished();
    // Shared between the worker's lambda and its list entry, so the flag outlives whichever goes
    // first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    FWorkers.push_back(TWorker{std::thread([this, fd, done] {
                                 FHandler(fd, FStop);
                                 ::close(fd);
                                 // Raised last, so that JoinFinished waits only for the thread's
                                 // exit and never for a running handler.
                                 done->store(true);
                               }),
                               done});
  }
}

// Called with FLock held. The join must precede the erase, because destroying a joinable
// std::thread terminates the program.
void TLoopbackServer::JoinFinished() {
  for (auto it = FWorkers.begin(); it != FWorkers.end();) {
    if (it->Done->load()) {
      it->Thread.join();
      it = FWorkers.erase(it);
    } else {
      ++it;
    }
  }
}

TLoopbackServer::THandler HttpResponder(std::string body) {
  // Built once per server, so a request costs a head read and a send, with no formatting.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  return [reply](int fd, const std::atomic<bool>& stop) {
    std::string pending;
    std::string head;
    while (ReadHead(fd, stop, pending, head)) {
      if (!SendAll(fd, reply.data(), reply.size())) return;
    }
  };
}

TLoopbackServer::THandler HttpProxyForwarder() {
  return [](int fd, const std::atomic<bool>& stop) {
    std::string pending;
    std::string head;
    if (!ReadHead(fd, stop, pending, head)) return;
    // "CONNECT host:port HTTP/1.1": a tunnel to host:port.
    if (head.rfind("CONNECT ", 0) == 0) {
      const auto target = head.find(' ') + 1;
      const auto end = head.find(' ', target);
      const auto colon = head.rfind(':', end);
      if (end == std::string::npos || colon == std::string::npos || colon < target) return;
      const int upstream = ConnectTo(
          head.substr(target, colon - target),
          static_cast<std::uint16_t>(std::atoi(head.substr(colon + 1, end - colon - 1).c_str())));
      if (upstream < 0) return;
      static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      // Bytes the client sent behind its head were already read into `pending`, so they must go
      // upstream before Relay starts or they would be lost.
      if (SendAll(fd, kEstablished, sizeof kEstablished - 1) &&
          SendAll(upstream, pending.data(), pending.size())) {
        Relay(fd, upstream, stop);
      }
      ::close(upstream);
      return;
    }
    // "GET http://host:port/path HTTP/1.1"
    const auto scheme = head.find("://");
    if (scheme == std::string::npos) return;
    const auto hostStart = scheme + 3;
    const auto colon = head.find(':', hostStart);
    const auto slash = head.find('/', hostStart);
    if (colon == std::string::npos || slash == std::string::npos || colon > slash) return;
    const std::string host = head.substr(hostStart, colon - hostStart);
    const int port = std::atoi(head.substr(colon + 1, slash - colon - 1).c_str());
    const int upstream = ConnectTo(host, static_cast<std::uint16_t>(port));
    if (upstream < 0) return;
    // The head goes on unchanged. Later requests on this connection pass through Relay unread, to
    // the same upstream.
    if (SendAll(upstream, head.data(), head.size()) &&
        SendAll(upstream, pending.data(), pending.size())) {
      Relay(fd, upstream, stop);
    }
    ::close(upstream);
  };
}

TLoopbackServer::THandler Socks5Forwarder() {
  return [](int fd, const std::atomic<bool>& stop) {
    unsigned char greeting[2];
    if (!ReadExact(fd, stop, reinterpret_cast<char*>(greeting), 2) || greeting[0] != 5) return;
    // The method count is one byte, so 255 is the most that can follow.
    char methods[255];
    if (!ReadExact(fd, stop, methods, greeting[1])) return;
    if (!SendAll(fd, "\x05\x00", 2)) return;
    // 05 01 00 01 a b c d p p
    unsigned char request[10];
    if (!ReadExact(fd, stop, reinterpret_cast<char*>(request), 10) || request[3] != 1) return;
    char host[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, request + 4, host, sizeof host);
    // The port is in network byte order: bytes 0x1F and 0x90 give 8080.
    const auto port = static_cast<std::uint16_t>((request[8] << 8) | request[9]);
    const int upstream = ConnectTo(host, port);
    // The second byte is the result, 0 for success; every failed connect is answered with 5. The
    // address in the reply is a constant, not the one bound.
    const char ok[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    const char fail[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
    if (upstream < 0) {
      SendAll(fd, fail, sizeof fail);
      return;
    }
    if (SendAll(fd, ok, sizeof ok)) Relay(fd, upstream, stop);
    ::close(upstream);
  };
}

}  // namespace benchhttp
