#pragma once
// Loopback servers for the benchmark: a keep-alive HTTP responder, a
// forwarding HTTP proxy and a forwarding SOCKS5 server, each on 127.0.0.1
// with a port the system picks. Every connection gets its own thread; all
// of them stop when the server object goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace benchhttp {

class TLoopbackServer {
 public:
  using THandler = std::function<void(int fd, const std::atomic<bool>& stop)>;
  explicit TLoopbackServer(THandler handler);
  ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;
  std::uint16_t Port() const { return FPort; }

 private:
  void Run();
  THandler FHandler;
  int FListenFd = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::list<std::thread> FWorkers;
  std::thread FThread;
};

// Answers every request with `body` (Content-Length framing), keeping the
// connection until the client closes it.
TLoopbackServer::THandler HttpResponder(std::string body);
// Reads the request head, connects to the host:port of its absolute target
// (or of its CONNECT, answered with 200) and relays both ways until either
// side closes.
TLoopbackServer::THandler HttpProxyForwarder();
// SOCKS5 without authentication, CONNECT to an IPv4 address only, then
// relays both ways.
TLoopbackServer::THandler Socks5Forwarder();

}  // namespace benchhttp
