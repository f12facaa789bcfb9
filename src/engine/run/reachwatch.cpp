#include "engine/run/reachwatch.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "engine/run/resultsink.h"
#include "net/socket/waithook.h"

namespace {

// While our reach is lost it is asked again sooner, so the run goes on soon
// after it is back.
constexpr std::chrono::milliseconds kLostInterval{500};
// A rush: at least this many lines failed since the last probe, and twice
// as many as in the interval before it.
constexpr int kRushLines = 64;

void Hand(ResultSink* sink, std::vector<CheckRecord>& records) {
  if (sink == nullptr) return;
  for (const CheckRecord& record : records) sink->NotGoodRecord(record);
}

}  // namespace

ReachWatch::~ReachWatch() { End(); }

void ReachWatch::Begin(ResultSink* sink, Probe probe, std::function<void()> cut,
                       std::chrono::milliseconds interval, const std::atomic<int>* workers,
                       std::chrono::milliseconds gap) {
  End();
  {
    const std::lock_guard<std::mutex> lock(FLock);
    FSink = sink;
    FProbe = std::move(probe);
    FCut = std::move(cut);
    FInterval = interval;
    FGap = gap;
    FLiveWorkers = workers;
    FOn = true;
    FFirstDone = false;
    FEnding = false;
    FProbeWanted = false;
    FProbeNow = false;
    FWaitingForLeftovers = 0;
    FEpoch.store(0);
    FHeldSinceProbe = 0;
    FHeldLastInterval = 0;
    FLastProbe = Clock::now();
    FLost.store(false);
    FOutages.store(0);
    FRechecked.store(0);
  }
  try {
    FThread = std::thread([this] { Watch(); });
    // Named before the run goes on, so that a look at the process tells it
    // from the workers.
    ::pthread_setname_np(FThread.native_handle(), kReachWatchThreadName);
  } catch (const std::system_error&) {
    // No thread for the watch: the run goes on without it.
    const std::lock_guard<std::mutex> lock(FLock);
    FOn = false;
    FFirstDone = true;
  }
}

void ReachWatch::End() {
  {
    const std::lock_guard<std::mutex> lock(FLock);
    FEnding = true;
  }
  FWatcher.notify_all();
  FWorkers.notify_all();
  FLeftovers.notify_all();
  if (FThread.joinable()) {
    if (FCut) FCut();
    FThread.join();
  }
  std::vector<Held> left;
  {
    const std::lock_guard<std::mutex> lock(FLock);
    left = std::move(FHeld);
    FHeld.clear();
    for (Held& held : FRequeued) left.push_back(std::move(held));
    FRequeued.clear();
    FOn = false;
    FFirstDone = true;
    FLost.store(false);
    FProbe = nullptr;
    FCut = nullptr;
  }
  for (Held& held : left) Hand(FSink, held.Records);
}

void ReachWatch::WakeAll() {
  // Taken once, so that no worker is between testing Running and waiting
  // when the wake comes.
  { const std::lock_guard<std::mutex> lock(FLock); }
  FWorkers.notify_all();
  FLeftovers.notify_all();
  FWatcher.notify_all();
}

ReachWatch::Mark ReachWatch::Take() const {
  // Without the lock: every line takes a mark, on thousands of workers. A
  // mark taken as an outage is found may say either; both are safe, as a
  // line marked before it is put back too.
  return {FEpoch.load(), FLost.load()};
}

bool ReachWatch::Hold(const std::string& line, std::vector<CheckRecord> records, Mark mark,
                      bool partial) {
  const std::lock_guard<std::mutex> lock(FLock);
  if ((FFirstDone && !FOn) || FEnding) return false;
  FHeld.push_back({line, std::move(records), mark, Clock::now(), partial});
  ++FHeldSinceProbe;
  if (FHeldSinceProbe >= std::max(kRushLines, 2 * FHeldLastInterval)) {
    FProbeWanted = true;
    FWatcher.notify_one();
  }
  return true;
}

bool ReachWatch::TakeRequeued(std::string& line, std::vector<ProxyKind>& kinds) {
  const std::lock_guard<std::mutex> lock(FLock);
  if (FRequeued.empty()) return false;
  // The recheck gives the verdicts held anew.
  Held& held = FRequeued.front();
  line = std::move(held.Line);
  kinds.clear();
  if (held.Partial) {
    for (const CheckRecord& record : held.Records) kinds.push_back(record.Kind);
  }
  FRequeued.pop_front();
  return true;
}

bool ReachWatch::WaitWhileLost(const std::atomic<bool>& running) {
  if (!FLost.load()) return running.load();
  const BlockingWait waiting;
  std::unique_lock<std::mutex> lock(FLock);
  FWorkers.wait(lock, [&] { return !FLost.load() || !running.load() || FEnding; });
  return running.load();
}

bool ReachWatch::WaitForLeftovers(const std::atomic<bool>& running) {
  const BlockingWait waiting;
  std::unique_lock<std::mutex> lock(FLock);
  if (Idle() || FEnding) return false;
  FProbeWanted = true;
  // The last of the run's workers to get here ends the run's wait for a
  // probe: a gap kept now would be the run's last fraction of a second.
  ++FWaitingForLeftovers;
  if (FLiveWorkers != nullptr && FWaitingForLeftovers >= FLiveWorkers->load()) FProbeNow = true;
  FWatcher.notify_one();
  FLeftovers.wait(
      lock, [&] { return !running.load() || FEnding || !FRequeued.empty() || FHeld.empty(); });
  --FWaitingForLeftovers;
  const bool again = running.load() && !FEnding && !FRequeued.empty();
  // Nothing left to wait for: the workers leave one after another, each
  // waking the next. Thousands woken at once would crowd the processors
  // for a good part of a second, the window's thread behind them.
  if (!again && running.load() && !FEnding) FLeftovers.notify_one();
  return again;
}

void ReachWatch::Requeue(Held held) {
  FRequeued.push_back(std::move(held));
  FRechecked.fetch_add(1);
}

void ReachWatch::AfterProbe(bool reached, Clock::time_point began, std::vector<Held>& release) {
  FHeldLastInterval = std::exchange(FHeldSinceProbe, 0);
  if (!reached) {
    if (!FLost.load()) {
      FLost.store(true);
      FEpoch.fetch_add(1);
      FOutages.fetch_add(1);
    }
    // Everything held ended after the last probe that answered began, so
    // it may have failed in the outage.
    for (Held& held : FHeld) Requeue(std::move(held));
    FHeld.clear();
    return;
  }
  FLost.store(false);
  std::vector<Held> keep;
  for (Held& held : FHeld) {
    if (held.At.Epoch != FEpoch.load() || held.At.Lost) {
      Requeue(std::move(held));
    } else if (held.Ended <= began) {
      release.push_back(std::move(held));
    } else {
      keep.push_back(std::move(held));
    }
  }
  FHeld = std::move(keep);
}

void ReachWatch::Watch() {
  bool first = true;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(FLock);
      // The next probe is due at the interval's end, or sooner once one is
      // asked for, but never within the gap after the last.
      while (!first && !FEnding) {
        if (FProbeNow && !FLost.load()) break;
        const auto regular = FLastProbe + (FLost.load() ? kLostInterval : FInterval);
        const auto due = FProbeWanted ? std::min(regular, FLastProbe + FGap) : regular;
        if (Clock::now() >= due) break;
        FWatcher.wait_until(lock, due);
      }
      if (FEnding) return;
      FProbeWanted = false;
      FProbeNow = false;
    }
    const Clock::time_point began = Clock::now();
    const bool reached = FProbe();
    std::vector<Held> release;
    bool on = true;
    bool requeued = false;
    bool idle = false;
    {
      const std::lock_guard<std::mutex> lock(FLock);
      if (FEnding) return;
      FLastProbe = began;
      if (first) {
        first = false;
        FFirstDone = true;
        if (!reached) {
          // Reachable through proxies alone: no watch this run.
          FOn = false;
          release = std::move(FHeld);
          FHeld.clear();
        }
      }
      on = FOn;
      if (on) AfterProbe(reached, began, release);
      requeued = !FRequeued.empty();
      idle = FHeld.empty();
    }
    for (Held& held : release) Hand(FSink, held.Records);
    FWorkers.notify_all();
    if (requeued) {
      FLeftovers.notify_all();
    } else if (idle) {
      FLeftovers.notify_one();  // the first of the workers that leave
    }
    if (!on) return;
  }
}
