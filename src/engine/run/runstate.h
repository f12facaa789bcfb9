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

// A judge that answered as one when the run started.
struct JudgeSite {
  std::string Url;
  // The operator's own address as this judge saw it without a proxy; ""
  // when its echo named none.
  std::string OwnAddress;
  // Our own judge: every fetch carries a check token and its answer must
  // keep the check bytes, length and digest.
  bool Ours = false;
};

// What the run learns by fetching without a proxy before any line is
// checked: which judges answer, the operator's own address as each saw it,
// and with the integrity check the test page as the site sends it. The
// first worker fetches; the others wait until it has, or until the run is
// stopped. Everything below Known is written before Known is set, under
// Lock, and only read after it, so the workers read it without the lock.
struct JudgeProbe {
  std::mutex Lock;
  std::condition_variable Learned;
  bool Taken = false;  // a worker has begun the fetches
  bool Known = false;  // the fetches have ended; the fields below hold their findings
  // The first judge's finding, as the front ends are told it.
  std::string OwnAddress;
  std::vector<JudgeSite> Judges;
  // The judges left out, as the front ends may show them (no credentials).
  std::vector<std::string> Dropped;
  // Why the run could not begin ("" when it could): no judge answered, or
  // the integrity check found no page to compare with.
  std::string Refusal;
  // The test address is our own judge: its answers are checked as a
  // judge's are.
  bool TestIsOurs = false;
  // With the integrity check and a test address not ours: the body every
  // proxy must bring back.
  std::optional<std::string> TestPage;
  // Spreads the fetches over the judges.
  std::atomic<unsigned> NextJudge{0};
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
