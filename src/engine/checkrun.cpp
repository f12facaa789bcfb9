#include "engine/checkrun.h"

#include <algorithm>

#include "engine/threads.h"

CheckRun::CheckRun(ResultSink& sink) { FContext.Sink = &sink; }

CheckRun::~CheckRun() { Stop(); }

void CheckRun::SetMode(CheckMode mode) { FContext.State.Mode.store(static_cast<int>(mode)); }

CheckMode CheckRun::Mode() const { return static_cast<CheckMode>(FContext.State.Mode.load()); }

void CheckRun::SetAttempts(int attempts) { FContext.State.Attempts = std::max(attempts, 1); }

void CheckRun::SetTestUrl(std::string url) { FContext.State.TestUrl = std::move(url); }

void CheckRun::SetMarker(std::string marker) { FContext.State.Marker = std::move(marker); }

int CheckRun::Start(std::vector<std::string> lines, int threads, int timeoutMs) {
  if (FActive) return 0;
  RunState& state = FContext.State;
  const int lineCount = static_cast<int>(lines.size());
  const int workers = std::min(threads, lineCount);

  state.TimeoutMs = timeoutMs;
  state.Running.store(true);
  state.WorkerCount.store(0);
  {
    std::lock_guard<std::mutex> lock(FContext.QueueLock);
    FContext.Good = GoodLists{};
    FContext.CheckQueue = std::move(lines);
    state.Cursor = lineCount - 1;
  }
  FActive = true;

  int started = 0;
  for (int i = 0; i < workers; ++i) {
    auto worker = std::make_unique<TThreads>(FContext);
    state.LiveWorkers.fetch_add(1);
    if (!worker->Start()) {
      state.LiveWorkers.fetch_sub(1);
      break;
    }
    FWorkers.push_back(std::move(worker));
    ++started;
  }
  return started;
}

void CheckRun::Stop() {
  if (!FActive) return;
  FContext.State.Running.store(false);
  for (auto& worker : FWorkers) worker->WaitFor();
  FWorkers.clear();
  FContext.State.WorkerCount.store(0);
  {
    std::lock_guard<std::mutex> lock(FContext.QueueLock);
    FContext.CheckQueue.clear();
    FContext.CheckQueue.shrink_to_fit();
  }
  FActive = false;
}

RunProgress CheckRun::Tick() {
  RunProgress progress;
  {
    std::lock_guard<std::mutex> lock(FContext.QueueLock);
    progress.Cursor = FContext.State.Cursor;
    progress.QueueSize = static_cast<int>(FContext.CheckQueue.size());
  }
  if (progress.Cursor >= 0) {
    progress.Threads = FContext.State.WorkerCount.load();
    return progress;
  }
  // Every line has been taken; the workers still finishing their last line
  // are shown, and the run ends when none is left, so the last lines get
  // every kind and attempt of their mode like all the others.
  progress.Threads = FContext.State.LiveWorkers.load();
  if (FActive && progress.Threads == 0) {
    Stop();
    progress.Ended = true;
  }
  return progress;
}

GoodLists CheckRun::Snapshot() {
  std::lock_guard<std::mutex> lock(FContext.QueueLock);
  return FContext.Good;
}

void CheckRun::ClearGoodLists() {
  std::lock_guard<std::mutex> lock(FContext.QueueLock);
  FContext.Good = GoodLists{};
}
