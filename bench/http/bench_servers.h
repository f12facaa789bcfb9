#pragma once
// Loopback servers for the benchmark: a keep-alive HTTP responder, a
// forwarding HTTP proxy and a forwarding SOCKS5 server, each on 127.0.0.1
// with a port the system picks. Every connection gets its own thread,
// joined once it ends (a run of fresh connections would otherwise pile up
// thousands of ended threads and slow whatever runs after it); all of them
// stop when the server object goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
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
  struct TWorker {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  void Run();
  void JoinFinished();
  THandler FHandler;
  int FListenFd = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::list<TWorker> FWorkers;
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
