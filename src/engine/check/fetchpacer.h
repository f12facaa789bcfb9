// How many fetches through proxies go at once. The check of a line asks
// before each fetch and tells how it went; a run's connect gate lets fewer
// in while our own machine runs short, and a checker of single proxies may
// pace them as it likes.
#pragma once

#include <atomic>

class FetchPacer {
 public:
  virtual ~FetchPacer() = default;
  // Waits for room for one more fetch; false when `running` was cleared.
  virtual bool Enter(const std::atomic<bool>& running) = 0;
  // The fetch let in by Enter has ended.
  virtual void Leave() = 0;
  // A fetch that failed for our side's want (no descriptor, local port or
  // memory, or a timeout spent waiting for a processor); the check then
  // calls PauseBeforeRetry and makes it again.
  virtual void OurSideFailed() = 0;
  // A moment before a fetch that failed for our side is made again, cut
  // short when `running` is cleared.
  virtual void PauseBeforeRetry(const std::atomic<bool>& running) = 0;
  // A fetch that got its connection to the proxy.
  virtual void Connected() = 0;
};
