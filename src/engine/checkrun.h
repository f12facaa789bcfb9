#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runstate.h"

class TThreads;

// What one tick of the progress timer shows.
struct RunProgress {
  int Cursor = -1;     // next line to take, -1 once every line has been taken
  int QueueSize = 0;   // lines of the run's queue, empty ones included
  int Threads = 0;     // for "Threads: "
  bool Ended = false;  // this tick ended the run
  // Lines taken so far, empty ones included.
  int Taken() const { return QueueSize - (Cursor + 1); }
};

// A check run: the queue, the workers, Start, Stop and the progress tick.
// Start, Stop, Tick and the setters are called from one thread (the front
// end's); result lines arrive on worker threads through the sink.
class CheckRun {
 public:
  explicit CheckRun(ResultSink& sink);
  ~CheckRun();
  CheckRun(const CheckRun&) = delete;
  CheckRun& operator=(const CheckRun&) = delete;

  // May change during a run: lines taken afterwards use the new mode.
  void SetMode(CheckMode mode);
  CheckMode Mode() const;

  // Only while no run is active.
  void SetAttempts(int attempts);
  int Attempts() const { return FContext.State.Attempts; }
  void SetTestUrl(std::string url);
  const std::string& TestUrl() const { return FContext.State.TestUrl; }
  void SetMarker(std::string marker);
  const std::string& Marker() const { return FContext.State.Marker; }

  // Starts a run over `lines` (kept as they are; empty lines are passed over
  // by the workers) with `threads` workers, at most one per line. Lines are
  // taken from the last to the first. Returns the number of workers started:
  // when the system refuses a thread, the run goes on with those it has.
  int Start(std::vector<std::string> lines, int threads, int timeoutMs);

  // Ends the run: clears Running and waits for every worker; the fetch each
  // one has in flight completes and a good verdict from it is still recorded.
  void Stop();

  bool Active() const { return FActive; }
  bool Running() const { return FContext.State.Running.load(); }
  int TimeoutMs() const { return FContext.State.TimeoutMs; }

  // The progress timer. Once every line has been taken and every worker has
  // finished its last line, the tick performs Stop and reports Ended.
  RunProgress Tick();

  // A copy of the good lists, taken under QueueLock.
  GoodLists Snapshot();
  void ClearGoodLists();

 private:
  CheckContext FContext;
  std::vector<std::unique_ptr<TThreads>> FWorkers;
  bool FActive = false;
};
