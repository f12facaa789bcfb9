#pragma once
// What the workers of one run share: the run's state, the queue and good
// lists, the judges found before the first line, the places, the reach
// watch, the gate and the seats.
//
// Contract:
// - Owned by CheckRun, one for the run's whole life, and reached by every
//   worker at once (engine/run/threads.h); the check of a line reads only
//   the parts it is handed (engine/check/checkline.h).
// - Each part says how it may be touched: the atomics of RunState from any
//   thread; CheckQueue, RunState's Cursor and the good lists under
//   QueueLock, held for short steps only; JudgeProbe under its Lock until
//   Known; the rest (Config, Sink, Places, ProcessorWait, Seats) is written
//   before the workers start and only read by them.
// - The reach watch and the gate are safe from any thread; the sink is the
//   front end's and called from many workers at once.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/processorseats.h"
#include "common/runconfig.h"
#include "engine/check/checktypes.h"
#include "engine/run/connectgate.h"
#include "engine/run/processorwait.h"
#include "engine/run/reachwatch.h"
#include "engine/run/resultsink.h"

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
