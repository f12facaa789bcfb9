#pragma once

#include <pthread.h>

#include "engine/runstate.h"

// One worker of a check run. Created without a running thread, stored by the
// run, and only then started, so that the run knows every worker it must wait
// for before any of them can touch the queue.
class TThreads {
 public:
  explicit TThreads(CheckContext& context);
  ~TThreads();
  TThreads(const TThreads&) = delete;
  TThreads& operator=(const TThreads&) = delete;

  // Starts the thread on a small stack; false when the system refuses one.
  bool Start();
  // Waits until the thread has ended (nothing when it never started).
  void WaitFor();

 private:
  static void* ThreadMain(void* self);
  void Execute();

  CheckContext& FContext;
  pthread_t FThread{};
  bool FStarted = false;
  bool FJoined = false;
};

// Takes the next non-empty line from the end of the queue under QueueLock;
// false when every line has been taken.
bool TakeNextLine(CheckContext& context, std::string& line);
