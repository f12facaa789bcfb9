// How long a thread waited for a processor. A fetch that timed out while
// its worker sat in the run queue for a good part of the timeout may have
// missed its deadline for our sake, not the proxy's: thousands of workers
// on a few cores can hold one back for hundreds of milliseconds.
#pragma once

#include <cstdint>

// The system's own account of the calling thread since it began, in
// nanoseconds: on a processor, and runnable but waiting for one; -1 each
// where the system does not tell (no /proc, no descriptor left).
struct ThreadProcessorTimes {
  std::int64_t RunNs = -1;
  std::int64_t WaitNs = -1;
};
ThreadProcessorTimes ReadThreadProcessorTimes();

// Nanoseconds the calling thread has spent runnable but not running since
// it began, in the system's run queue or in line for one of the run's
// processor seats; -1 where the system does not tell (no /proc, no
// descriptor left).
std::int64_t ThreadProcessorWaitNs();

// The reader a run uses; tests give one of their own to play a starved
// machine.
using ProcessorWaitClock = std::int64_t (*)();
