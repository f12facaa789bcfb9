#pragma once
// The judge server: answers the echo page (judgerequest.h) to whoever
// connects, on the listening side of the block socket.
//
// A fixed pool of MaxConnections worker threads serves it. A worker that
// is free takes the listening socket (one at a time), accepts one
// connection and serves it to its end; so no more than MaxConnections
// connections are served at once, and a flood beyond them waits in the
// system's backlog instead of costing a thread or a buffer each. Every
// connection ends by ConnectionDeadlineMs after it was accepted, whatever
// its client does; its head is read under the caps of net/netlimits.h.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/netlimits.h"

class TTCPBlockSocket;

struct TJudgeServerOptions {
  // The address and port to listen on; port "0" lets the system pick one.
  std::string IP = "127.0.0.1";
  std::string Port = "8080";
  int MaxConnections = kJudgeDefaultMaxConnections;
  std::int32_t ConnectionDeadlineMs = kJudgeConnectionDeadlineMs;
};

class TJudgeServer {
 public:
  explicit TJudgeServer(TJudgeServerOptions options);
  // Stops the server when it still runs.
  ~TJudgeServer();

  TJudgeServer(const TJudgeServer&) = delete;
  TJudgeServer& operator=(const TJudgeServer&) = delete;

  // Binds, listens and starts the workers; false (and ErrorText()) when
  // the address cannot be had.
  bool Start();
  // Thread-safe: closes the listening socket, cuts every connection being
  // served and waits for the workers to end.
  void Stop();

  const std::string& ErrorText() const { return FErrorText; }
  // Where the server listens, once Start() succeeded (the port the system
  // picked for "0").
  const std::string& LocalIP() const { return FLocalIP; }
  std::int32_t LocalPort() const { return FLocalPort; }
  // Connections being served at this moment.
  int ActiveConnections() const { return FActive.load(); }
  // Connections accepted since the start.
  std::uint64_t AcceptedConnections() const { return FAccepted.load(); }

 private:
  struct Worker;

  void WorkerLoop(Worker& worker);
  // Serves one accepted connection on `conn` to its end.
  void Serve(TTCPBlockSocket& conn);

  TJudgeServerOptions FOptions;
  std::unique_ptr<TTCPBlockSocket> FListener;
  // Held by the worker that waits on the listening socket.
  std::mutex FAcceptLock;
  std::vector<std::unique_ptr<Worker>> FWorkers;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FActive{0};
  std::atomic<std::uint64_t> FAccepted{0};
  std::mutex FStopLock;
  bool FStarted = false;
  std::string FErrorText;
  std::string FLocalIP;
  std::int32_t FLocalPort = 0;
};
