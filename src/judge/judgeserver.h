#pragma once
// The judge server: answers the echo page (judgerequest.h) to whoever
// connects, as a handler on the serving core (server/servercore.h).
//
// Each connection is one coroutine: read until a head is there, answer,
// read the next. The core serves many connections per event loop, cuts
// every connection ConnectionDeadlineMs after its accept whatever its
// client does, and past MaxConnections closes the connection that has
// waited longest for its client instead of making a newcomer queue; each
// head is read under the caps of net/netlimits.h.

#include <cstdint>
#include <memory>
#include <string>

#include "net/netlimits.h"

class TServerCore;

struct TJudgeServerOptions {
  // The address and port to listen on; port "0" lets the system pick one.
  std::string IP = "127.0.0.1";
  std::string Port = "8080";
  int MaxConnections = kJudgeDefaultMaxConnections;
  std::int32_t ConnectionDeadlineMs = kJudgeConnectionDeadlineMs;
  // Event loop threads; 0: one per processor.
  int Threads = 0;
};

class TJudgeServer {
 public:
  explicit TJudgeServer(TJudgeServerOptions options);
  // Stops the server when it still runs.
  ~TJudgeServer();

  TJudgeServer(const TJudgeServer&) = delete;
  TJudgeServer& operator=(const TJudgeServer&) = delete;

  // Binds, listens and starts the event loops; false (and ErrorText())
  // when the address cannot be had or the system refuses the threads.
  bool Start();
  // Thread-safe: closes the listener, ends every connection and waits for
  // the event loops to end.
  void Stop();

  const std::string& ErrorText() const;
  // Where the server listens, once Start() succeeded (the port the system
  // picked for "0").
  const std::string& LocalIP() const;
  std::int32_t LocalPort() const;
  // Connections open at this moment.
  int ActiveConnections() const;
  // Connections accepted since the start.
  std::uint64_t AcceptedConnections() const;
  // Connections closed to make room for a newcomer past the cap.
  std::uint64_t EvictedConnections() const;

 private:
  std::unique_ptr<TServerCore> FCore;
};
