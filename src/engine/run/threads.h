#pragma once
// One worker of a check run: a thread that makes its own HTTP client,
// waits for the judges' findings when the run needs them, then takes lines
// from the queue and checks each until the queue is empty or the run
// stops.
//
// Contract:
// - Made by CheckRun on the front end's thread and started there (the
//   first) or on the run's starter thread; Abort may come from any thread,
//   and WaitFor (the destructor's) from the thread that reaps the workers.
// - It owns its thread and its client; the context is the run's and
//   outlives it.
// - It counts itself in the run's WorkerCount until it ends, whichever way
//   (a worker that fails ends alone and silently, the others go on), and
//   each line it takes in LinesInFlight until its check is done.
// - Once Running is cleared and Abort called, it ends within milliseconds:
//   the fetch in flight is cut and no new one begins.

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/run/checkcontext.h"

class THTTPClient;

// One worker of a check run. Created without a running thread, stored by the
// run, and only then started, so that the run knows every worker it must wait
// for before any of them can touch the queue.
class TThreads {
 public:
  explicit TThreads(CheckContext& context);
  ~TThreads();
  TThreads(const TThreads&) = delete;
  TThreads& operator=(const TThreads&) = delete;

  // Starts the thread on a small stack: 0, or the system's reason for
  // refusing one (an errno value).
  int Start();
  // Waits until the thread has ended (nothing when it never started).
  void WaitFor();
  // Any thread: cuts the worker's fetch in flight and every one it would
  // begin after this. Returns at once; the worker ends at its next test of
  // Running, which the caller has cleared first.
  void Abort();

 private:
  static void* ThreadMain(void* self);
  void Execute();
  // The worker's loop over the lines, on a seat when the run has them.
  void Work();
  // Publishes the worker's client to Abort(), or withdraws it (nullptr).
  void SetClient(THTTPClient* client);

  CheckContext& FContext;
  pthread_t FThread{};
  bool FStarted = false;
  bool FJoined = false;
  // Guards FClient and FAborted against the client being made or freed
  // while another thread aborts it; never held during I/O.
  std::mutex FClientLock;
  THTTPClient* FClient = nullptr;
  bool FAborted = false;
};

// Takes a line put back after an outage (with the kinds to check it in
// again, empty for every kind), else the next non-empty line from the end
// of the queue under QueueLock, and counts it in LinesInFlight, which the
// taker counts out once it is checked; false when every line has been
// taken.
bool TakeNextLine(CheckContext& context, std::string& line, std::vector<ProxyKind>& kinds);

// Before a worker checks its first line: the first worker of the run
// fetches every judge without a proxy (FindJudges) into context.Probe, and
// hands the first judge's finding to the sink; the others wait until it
// has. False when the run was stopped meanwhile, or cannot go on
// (context.Probe.Refusal says why).
bool AwaitProbeBeforeTheRun(CheckContext& context, THTTPClient& client);

// Wakes the workers waiting in AwaitProbeBeforeTheRun once Running is
// cleared.
void WakeProbeWaiters(CheckContext& context);
