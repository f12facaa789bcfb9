// Our own side's reach during a run. When our link, our router or the test
// site goes away, every proxy tried meanwhile fails through no fault of its
// own. A probe (a direct connect to the test address's host) runs every
// few seconds and sooner when lines fail in a rush; the failed kinds of a
// line are held until a probe after them shows that our side could reach
// the site all along, whatever the line's other kinds did. A probe that
// fails pauses the taking of lines, and every line held from before it
// goes back into the queue; a probe that answers again lets the run go on.
//
// A test address whose host takes no direct connect at the start of a run
// (one reachable through the proxies alone) switches the watch off for the run,
// and every verdict is handed over as it comes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/check/checktypes.h"

class ResultSink;

// The watch's thread as the system lists it (at most 15 characters).
inline constexpr const char* kReachWatchThreadName = "zentrelix-reach";

class ReachWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Probes asked for early (a rush of failures, workers out of lines) are
  // at least this far apart.
  static constexpr std::chrono::milliseconds kMinProbeGap{200};
  // A direct connect to the test address's host; true when it was made.
  using Probe = std::function<bool()>;
  // Where a worker stood when it took a line.
  struct Mark {
    int Epoch = 0;
    bool Lost = false;
  };

  ReachWatch() = default;
  ~ReachWatch();
  ReachWatch(const ReachWatch&) = delete;
  ReachWatch& operator=(const ReachWatch&) = delete;

  // A run's start: the first probe runs at once on the watch's thread;
  // verdicts are held until it has answered. `cut` ends a probe in flight
  // from another thread. Probes asked for early are at least `gap` apart,
  // but once all `workers` (the run's live ones; null: unknown) wait for
  // leftovers, the probe that lets them go runs at once.
  void Begin(ResultSink* sink, Probe probe, std::function<void()> cut,
             std::chrono::milliseconds interval, const std::atomic<int>* workers = nullptr,
             std::chrono::milliseconds gap = kMinProbeGap);
  // The run's end or stop: the thread ends, its probe in flight cut, and
  // every verdict still held, requeued lines' included, goes to the sink as
  // it is.
  void End();
  // Wakes every worker waiting here, as a stop must.
  void WakeAll();

  // Worker side.
  Mark Take() const;
  // Holds the not-good verdicts of a line; false when the watch is off and
  // the caller hands them over itself. `partial`: some other kind of the
  // line was good, and only the kinds held are to be checked again.
  bool Hold(const std::string& line, std::vector<CheckRecord> records, Mark mark,
            bool partial = false);
  // A line put back after an outage, taken before the queue's own, with
  // the kinds to check it in again (empty: every kind of the mode).
  bool TakeRequeued(std::string& line, std::vector<ProxyKind>& kinds);
  // Waits while our reach is lost; false when `running` was cleared.
  bool WaitWhileLost(const std::atomic<bool>& running);
  // With no line left to take: waits until a held line is either released
  // or put back. True when there may be a line to take again; false when
  // nothing is held or requeued (the worker may end) or `running` was
  // cleared.
  bool WaitForLeftovers(const std::atomic<bool>& running);

  // For the progress: read without a lock.
  bool Lost() const { return FLost.load(); }
  int Outages() const { return FOutages.load(); }
  int Rechecked() const { return FRechecked.load(); }

 private:
  struct Held {
    std::string Line;
    std::vector<CheckRecord> Records;
    Mark At;
    Clock::time_point Ended;
    bool Partial = false;
  };

  void Watch();
  // Under FLock: after a probe that began at `began`.
  void AfterProbe(bool reached, Clock::time_point began, std::vector<Held>& release);
  void Requeue(Held held);
  bool Idle() const { return FHeld.empty() && FRequeued.empty(); }

  ResultSink* FSink = nullptr;
  Probe FProbe;
  std::function<void()> FCut;
  std::chrono::milliseconds FInterval{2000};
  std::chrono::milliseconds FGap{kMinProbeGap};
  const std::atomic<int>* FLiveWorkers = nullptr;
  std::thread FThread;

  mutable std::mutex FLock;
  std::condition_variable FWorkers;    // lost ended, stop
  std::condition_variable FLeftovers;  // leftovers moved, stop
  std::condition_variable FWatcher;    // a probe is wanted now, or the end
  bool FOn = false;                    // until the first probe: held as if on
  bool FFirstDone = false;
  bool FEnding = false;
  bool FProbeWanted = false;
  // Every live worker waits for leftovers: nothing is in flight, and no
  // verdict held can be newer than a probe that begins now.
  bool FProbeNow = false;
  int FWaitingForLeftovers = 0;
  std::atomic<int> FEpoch{0};  // outages found so far; changed under FLock
  int FHeldSinceProbe = 0;
  int FHeldLastInterval = 0;
  Clock::time_point FLastProbe{};
  std::vector<Held> FHeld;
  std::deque<Held> FRequeued;
  std::atomic<bool> FLost{false};
  std::atomic<int> FOutages{0};
  std::atomic<int> FRechecked{0};
};
