#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/checktypes.h"

// Receives the result lines of a run ("1.2.3.4:1080 - socks5"). Called on
// worker threads; it must hand the line over and return at once, since a
// worker never waits for its front end.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual void ResultLine(const std::string& line) = 0;
};

// The proxy lines found good, one ordered list per protocol.
struct GoodLists {
  std::vector<std::string> GoodHttp;
  std::vector<std::string> GoodSocks4;
  std::vector<std::string> GoodSocks5;
};

// The engine's shared state for its whole life.
struct RunState {
  std::atomic<bool> Running{false};
  int Cursor = -1;  // guarded by QueueLock; next line to take, counting down
  std::atomic<int> WorkerCount{0};
  std::atomic<int> LiveWorkers{0};  // workers whose loop has not ended yet
  int Attempts = 1;                 // written only while no worker runs
  int TimeoutMs = 2500;             // written only while no worker runs
  std::atomic<int> Mode{static_cast<int>(CheckMode::ALL)};
  std::string TestUrl;  // written only while no worker runs
  std::string Marker;   // written only while no worker runs
};

// Everything the workers of a run share. `QueueLock` guards `CheckQueue`,
// `State.Cursor` and the three good lists, and is held only for short steps.
struct CheckContext {
  RunState State;
  std::mutex QueueLock;
  std::vector<std::string> CheckQueue;
  GoodLists Good;
  ResultSink* Sink = nullptr;
};
