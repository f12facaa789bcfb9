#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "engine/run/runstate.h"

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

// Takes the next non-empty line from the end of the queue under QueueLock
// and counts it in LinesInFlight, which the taker counts out once it is
// checked; false when every line has been taken.
bool TakeNextLine(CheckContext& context, std::string& line);
