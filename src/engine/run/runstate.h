#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/processorseats.h"
#include "engine/check/checktypes.h"
#include "engine/run/connectgate.h"
#include "engine/run/processorwait.h"
#include "engine/run/reachwatch.h"

// Receives the verdicts of a run. Called on worker threads; it must hand
// what it gets over and return at once, since a worker never waits for its
// front end.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // The result line of a good verdict ("1.2.3.4:1080 - socks5").
  virtual void ResultLine(const std::string& line) = 0;
  // Each good verdict arrives here, once; a front end that wants no more
  // than the result line leaves this as it is.
  virtual void ResultRecord(const CheckRecord& record) { ResultLine(record.ResultLine()); }
  // Each kind of a line that was tried and not good, once, with its reason;
  // a line that breaks the rules of its form gives one for each kind of the
  // mode. A front end that shows only the good leaves this as it is.
  virtual void NotGoodRecord(const CheckRecord& record) { (void)record; }
  // With a judge, once a run, before any verdict: the operator's own
  // address as the judge saw it without a proxy; "" when the judge could
  // not be read (every anonymity level is then unknown).
  virtual void JudgeOrigin(const std::string& ownAddress) { (void)ownAddress; }
};

// The engine's shared state for its whole life.
struct RunState {
  std::atomic<bool> Running{false};
  // Next line to take, counting down, and the lines of the queue. Both are
  // changed under QueueLock and read without it: the front end's progress
  // timer must not wait for a lock that thousands of workers take.
  std::atomic<int> Cursor{-1};
  std::atomic<int> QueueSize{0};
  // Workers started and not ended yet: a worker that ends, for whatever
  // reason, is no longer counted.
  std::atomic<int> WorkerCount{0};
  // Lines a worker has taken and is checking: a progress line that counts
  // them as done would show a run over while its last lines still wait.
  std::atomic<int> LinesInFlight{0};
  // Written by Start only, while no worker of an earlier run is left. Its
  // Mode is the one the run started with; the mode in force is the one below.
  RunConfig Config;
  std::atomic<CheckMode> Mode{CheckMode::ALL};
};

// The fetches without a proxy before a run's first line: the first worker
// fetches; the others wait until it has, or until the run is stopped. The
// findings (JudgesFound) are written before Known is set, under Lock, and
// only read after it, so the workers read them without the lock.
struct JudgeProbe : JudgesFound {
  std::mutex Lock;
  std::condition_variable Learned;
  bool Taken = false;  // a worker has begun the fetches
  bool Known = false;  // the fetches have ended; the findings hold what they found
};

// Everything the workers of a run share. `QueueLock` guards `CheckQueue`,
// `State.Cursor` and the three good lists, and is held only for short steps.
struct CheckContext {
  RunState State;
  std::mutex QueueLock;
  std::vector<std::string> CheckQueue;
  GoodLists Good;
  ResultSink* Sink = nullptr;
  JudgeProbe Probe;
  // The run's country and AS databases; null without either. Set before
  // the workers start and only read by them.
  std::shared_ptr<const geo::Places> Places;
  // Our own reach during the run; lines failed in an outage are put back.
  ReachWatch Reach;
  // How many fetches run at once while our own machine runs short.
  ConnectGate Gate;
  // How long a worker waited for a processor: a timeout it spent mostly
  // waiting is our failure, not the proxy's.
  ProcessorWaitClock ProcessorWait = &ThreadProcessorWaitNs;
  // The seats the workers compute on; null when they take the processors
  // as they come. Made before the workers start, dropped after they end.
  std::unique_ptr<ProcessorSeats> Seats;
};
