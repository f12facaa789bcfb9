// How many fetches run at once when our own machine runs short. A connect
// that fails for want of a descriptor, a local port or memory says nothing
// about the proxy: the fetch is made again, and the run lets fewer fetches
// run at once until such failures stop, then lets more in again, slowly.
// Without a shortage the gate stands open and costs one atomic step.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "engine/check/fetchpacer.h"

class ConnectGate final : public FetchPacer {
 public:
  // A new run with this many workers: the gate stands open.
  void Reset(int workers);
  // Waits for room for one more fetch; false when `running` was cleared.
  bool Enter(const std::atomic<bool>& running) override;
  void Leave() override;
  // A fetch that failed for our side's want: fewer at once from now on.
  // The caller then waits a moment before its fetch is made again: the
  // failure comes at once, and a worker retrying at once would spend its
  // retries before any other fetch has given a descriptor back.
  void OurSideFailed() override;
  // Until a fetch leaves, kRetryPause at most, or `running` is cleared.
  void PauseBeforeRetry(const std::atomic<bool>& running) override;
  // A fetch that got its connection: after enough of them, more at once.
  void Connected() override;

  int OurSideFailures() const { return FFailures.load(); }
  // The fetches let in at once now; INT_MAX while the gate stands open.
  int Limit() const { return FLimit.load(); }

 private:
  std::atomic<int> FInFlight{0};
  std::atomic<int> FLimit{INT_MAX};
  std::atomic<int> FFailures{0};
  std::atomic<int> FCalm{0};
  int FWorkers = 0;
  std::mutex FLock;
  std::condition_variable FRoom;
};
