#include "engine/run/checkrun.h"

#include <algorithm>
#include <chrono>

#include "common/sidebyside.h"
#include "engine/check/checkline.h"
#include "engine/run/processlimits.h"
#include "engine/run/threads.h"
#include "net/socket/tcpblocksocket.h"

CheckRun::CheckRun(ResultSink& sink) { FContext.Sink = &sink; }

CheckRun::~CheckRun() {
  Stop();
  if (FReaper.joinable()) FReaper.join();
}

void CheckRun::SetMode(CheckMode mode) { FContext.State.Mode.store(mode); }

CheckMode CheckRun::Mode() const { return FContext.State.Mode.load(); }

int CheckRun::Start(std::vector<std::string> lines, const RunConfig& config) {
  if (FActive) return 0;
  const int workers = std::min(config.Threads, static_cast<int>(lines.size()));
  ResetRunState(std::move(lines), config, workers);
  ForgetOwnAddress();
  FActive = true;
  FStopping = false;
  // Before the workers: each arena made for them stays for the process.
  LimitAllocatorArenas();

  // Each worker is stored before its thread starts, so that the run holds
  // every worker that may touch the queue, and counted before it runs, so
  // that its own decrement never comes first.
  const auto count = static_cast<std::size_t>(std::max(workers, 0));
  FWorkers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) FWorkers.push_back(std::make_unique<TThreads>(FContext));
  FContext.State.WorkerCount.store(static_cast<int>(count));
  FStartedWorkers.store(0);
  FStartError = 0;
  if (count == 0) return 0;
  BeginReachWatch();
  // The first one here, so that a system that refuses every thread is
  // reported to the caller, and the run, which no one would ever work
  // through, is over at once.
  if (const int error = FWorkers.front()->Start()) {
    AbandonStart(error);
    return 0;
  }
  FStartedWorkers.store(1);
  if (count > 1) {
    // Creating a thread costs the system about a tenth of a millisecond,
    // and much more while the first workers keep the processors busy:
    // thousands of workers took seconds to start, which the front end's
    // thread (the window's) does not wait for.
    StartBesideOrRunHere(FStarter, [this] { StartOtherWorkers(); });
  }
  return static_cast<int>(count);
}

void CheckRun::ResetRunState(std::vector<std::string> lines, const RunConfig& config, int workers) {
  RunState& state = FContext.State;
  const int lineCount = static_cast<int>(lines.size());
  // No worker of an earlier run is left, so nothing reads these meanwhile.
  state.Config = config;
  state.Config.Attempts = std::max(config.Attempts, 1);
  state.Mode.store(config.Mode);
  state.Running.store(true);
  state.WorkerCount.store(0);
  FContext.Gate.Reset(workers);
  FContext.Seats = FSeatCount > 0 ? std::make_unique<ProcessorSeats>(FSeatCount) : nullptr;
  std::lock_guard<std::mutex> lock(FContext.QueueLock);
  FContext.Good = GoodLists{};
  FContext.CheckQueue = std::move(lines);
  state.QueueSize.store(lineCount);
  state.Cursor.store(lineCount - 1);
}

void CheckRun::ForgetOwnAddress() {
  // Each run learns the operator's address anew.
  std::lock_guard<std::mutex> lock(FContext.Probe.Lock);
  JudgeProbe& probe = FContext.Probe;
  probe.Taken = false;
  probe.Known = false;
  probe.OwnAddress.clear();
  probe.Judges.clear();
  probe.Dropped.clear();
  probe.Refusal.clear();
  probe.TestIsOurs = false;
  probe.TestPage.reset();
  probe.NextJudge.store(0);
}

void CheckRun::AbandonStart(int error) {
  RunState& state = FContext.State;
  FStartError = error;
  state.Running.store(false);
  FContext.Reach.End();
  state.WorkerCount.store(0);
  FWorkers.clear();
  {
    std::lock_guard<std::mutex> lock(FContext.QueueLock);
    FContext.CheckQueue.clear();
    state.QueueSize.store(0);
    state.Cursor.store(-1);
  }
  FActive = false;
}

void CheckRun::BeginReachWatch() {
  auto sock = std::make_unique<TTCPBlockSocket>();
  TTCPBlockSocket* probe = sock.get();
  FProbeSocket = std::move(sock);
  FContext.Reach.Begin(
      FContext.Sink, [this, probe] { return ProbeOwnReach(FContext.State.Config, *probe); },
      [probe] { probe->Abort(); }, kReachProbeInterval, &FContext.State.WorkerCount);
}

void CheckRun::StartOtherWorkers() {
  const std::size_t count = FWorkers.size();
  std::size_t started = 1;
  // A stop ends the starting too; so does the first thread the system
  // refuses, and the run goes on with the workers it has.
  while (started < count && FContext.State.Running.load() && FWorkers[started]->Start() == 0) {
    ++started;
    FStartedWorkers.store(static_cast<int>(started));
  }
  FContext.State.WorkerCount.fetch_sub(static_cast<int>(count - started));
}

ProbeFindings CheckRun::Findings() {
  ProbeFindings findings;
  const JudgeProbe& probe = FContext.Probe;
  std::lock_guard<std::mutex> lock(FContext.Probe.Lock);
  if (!probe.Known) return findings;
  findings.Known = true;
  findings.DroppedJudges = probe.Dropped;
  findings.Refusal = probe.Refusal;
  return findings;
}

bool CheckRun::Probing() {
  if (!FActive || !NeedsProbeBeforeTheRun(FContext.State.Config)) return false;
  std::lock_guard<std::mutex> lock(FContext.Probe.Lock);
  return !FContext.Probe.Known;
}

void CheckRun::RequestStop() {
  if (!FActive) return;
  // Running first: a worker between two fetches sees it at its next test,
  // and one inside a fetch is cut below.
  FContext.State.Running.store(false);
  WakeProbeWaiters(FContext);
  FContext.Reach.WakeAll();
  if (FStopping) return;
  FStopping = true;
  // Workers that have all ended have nothing in flight to cut.
  FCutDone.store(FContext.State.WorkerCount.load() == 0);
  if (FCutDone.load()) return;
  StartBesideOrRunHere(FCutter, [this] {
    for (auto& worker : FWorkers) worker->Abort();
    FCutDone.store(true);
  });
}

bool CheckRun::FinishStop() {
  if (!FActive) return true;
  if (!FCutDone.load() || FContext.State.WorkerCount.load() > 0) return false;
  EndRun();
  return true;
}

void CheckRun::Stop() {
  if (!FActive) return;
  RequestStop();
  EndRun();
}

void CheckRun::EndRun() {
  if (FCutter.joinable()) FCutter.join();
  if (FStarter.joinable()) FStarter.join();
  // Every worker has counted itself out, or has been cut off and is about
  // to: after that it touches nothing of the run, so the joins (each of
  // which frees a stack) go to the reaper. The batch before it is long done
  // unless runs follow each other within a fraction of a second.
  while (FContext.State.WorkerCount.load() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // What the watch still holds is handed over as it is.
  FContext.Reach.End();
  if (FReaper.joinable()) FReaper.join();
  std::vector<std::unique_ptr<TThreads>> ended = std::move(FWorkers);
  FWorkers.clear();
  // ~TThreads waits for its thread.
  StartBesideOrRunHere(FReaper, [batch = std::move(ended)]() mutable { batch.clear(); });
  FContext.State.WorkerCount.store(0);
  {
    std::lock_guard<std::mutex> lock(FContext.QueueLock);
    FContext.CheckQueue.clear();
    FContext.CheckQueue.shrink_to_fit();
    FContext.State.QueueSize.store(0);
  }
  FActive = false;
  FStopping = false;
}

void CheckRun::SetPlaces(std::shared_ptr<const geo::Places> places) {
  if (FActive) return;
  FContext.Places = std::move(places);
}

void CheckRun::SetProcessorWaitClock(ProcessorWaitClock clock) {
  if (FActive) return;
  FContext.ProcessorWait = clock;
}

void CheckRun::SetProcessorSeats(int seats) {
  if (FActive) return;
  FSeatCount = std::max(seats, 0);
}

RunProgress CheckRun::Tick() {
  RunProgress progress;
  // The queue's size first: a worker may take a line between the two reads,
  // which only makes the count of lines taken one more.
  progress.QueueSize = FContext.State.QueueSize.load();
  progress.Cursor = FContext.State.Cursor.load();
  progress.Threads = FContext.State.WorkerCount.load();
  progress.OwnReachLost = FContext.Reach.Lost();
  progress.Outages = FContext.Reach.Outages();
  progress.Rechecked = FContext.Reach.Rechecked();
  progress.OurSideFailures = FContext.Gate.OurSideFailures();
  // Once every line has been taken, the run ends when no worker is left, so
  // the last lines get every kind and attempt of their mode like the others.
  if (progress.Cursor < 0 && FActive && !FStopping && progress.Threads == 0) {
    EndRun();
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
