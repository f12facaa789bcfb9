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
  // Workers started and not ended yet: a worker that ends, for whatever
  // reason, is no longer counted.
  std::atomic<int> WorkerCount{0};
  // Written by Start only, while no worker of an earlier run is left.
  int Attempts = 1;
  int TimeoutMs = 2500;
  std::string TestUrl;
  std::string Marker;
  // For an "https" test address: whether the certificate must verify, and a
  // PEM file of further certificate authorities to trust ("" none).
  bool VerifyCert = true;
  std::string CAFile;
  std::atomic<CheckMode> Mode{CheckMode::ALL};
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
