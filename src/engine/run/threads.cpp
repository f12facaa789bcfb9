#include "engine/run/threads.h"

#include <memory>
#include <optional>
#include <span>

#include "common/processorseats.h"
#include "common/scopeexit.h"
#include "engine/check/checklimits.h"
#include "engine/check/checkline.h"
#include "net/http/httpclient.h"
#include "net/socket/tcpblocksocket.h"
#include "net/socket/waithook.h"

namespace {

// A worker's blocking waits, in the socket layer and the run's own, give
// its processor seat up while they last.
thread_local std::optional<SeatFreeWhileWaiting> tUnseated;
const WaitHook kSeatFreeWhileWaiting{[] { tUnseated.emplace(); }, [] { tUnseated.reset(); }};

// Checks a line as one of the run's: a good kind goes to its good list and
// to the sink, and the verdicts of kinds that were not good are handed
// over once a probe of our own reach after them has answered. A kind that
// failed in an outage on our side is never written off, even when another
// kind of its line was good before the outage began.
void CheckLineOfRun(CheckContext& context, THTTPClient& client, const std::string& line,
                    std::span<const ProxyKind> only) {
  RunState& state = context.State;
  const ReachWatch::Mark mark = context.Reach.Take();
  const LineCheck check{.Config = state.Config,
                        .Mode = state.Mode.load(),
                        .Found = context.Probe,
                        .Pacer = context.Gate,
                        .Places = context.Places.get(),
                        .Running = state.Running,
                        .ProcessorWait = context.ProcessorWait};
  const LineVerdicts verdicts = CheckLine(check, client, line, only);
  if (!verdicts.Good.empty()) {
    std::lock_guard<std::mutex> lock(context.QueueLock);
    for (const CheckRecord& record : verdicts.Good) context.Good.List(record.Kind).push_back(line);
  }
  if (context.Sink != nullptr) {
    for (const CheckRecord& record : verdicts.Good) context.Sink->ResultRecord(record);
  }
  if (verdicts.NotGood.empty()) return;
  // A line that breaks its form's rules and a stopped run's verdicts are
  // handed over as they are. Put back after an outage, a line with a good
  // kind is checked again in its failed kinds alone, so that no good
  // verdict is given twice.
  if (verdicts.BadLine || !state.Running.load() ||
      !context.Reach.Hold(line, verdicts.NotGood, mark, !verdicts.Good.empty())) {
    if (context.Sink == nullptr) return;
    for (const CheckRecord& record : verdicts.NotGood) context.Sink->NotGoodRecord(record);
  }
}

}  // namespace

TThreads::TThreads(CheckContext& context) : FContext(context) {}

TThreads::~TThreads() { WaitFor(); }

int TThreads::Start() {
  if (FStarted) return 0;
  pthread_attr_t attr;
  if (const int error = pthread_attr_init(&attr)) return error;
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  const int error = pthread_create(&FThread, &attr, &TThreads::ThreadMain, this);
  pthread_attr_destroy(&attr);
  FStarted = error == 0;
  return error;
}

void TThreads::WaitFor() {
  if (FStarted && !FJoined) {
    pthread_join(FThread, nullptr);
    FJoined = true;
  }
}

void TThreads::Abort() {
  std::lock_guard<std::mutex> lock(FClientLock);
  FAborted = true;
  if (FClient != nullptr) FClient->Sock().Abort();
}

void TThreads::SetClient(THTTPClient* client) {
  std::lock_guard<std::mutex> lock(FClientLock);
  FClient = client;
  if (FClient != nullptr && FAborted) FClient->Sock().Abort();
}

void* TThreads::ThreadMain(void* self) {
  static_cast<TThreads*>(self)->Execute();
  return nullptr;
}

void TThreads::Execute() {
  RunState& state = FContext.State;
  {
    const SeatedThread seated(FContext.Seats.get());
    const ThreadWaitHook hooked(&kSeatFreeWhileWaiting);
    Work();
  }
  state.WorkerCount.fetch_sub(1);
}

void TThreads::Work() {
  RunState& state = FContext.State;
  try {
    auto client = std::make_unique<THTTPClient>();
    PrepareCheckClient(*client);
    SetClient(client.get());
    // Withdrawn before the client goes, whichever way the loop ends.
    TScopeExit withdraw([this]() noexcept { SetClient(nullptr); });
    std::string line;
    std::vector<ProxyKind> kinds;
    // With a judge no line is checked before the operator's own address is
    // known, so every verdict of the run is judged against it; with the
    // integrity check, before the page to compare with is in hand.
    if (!NeedsProbeBeforeTheRun(state.Config) || AwaitProbeBeforeTheRun(FContext, *client)) {
      while (state.Running.load()) {
        // While our own reach is lost no line is taken: it would fail for
        // our sake, not the proxy's.
        if (!FContext.Reach.WaitWhileLost(state.Running)) break;
        if (!TakeNextLine(FContext, line, kinds)) {
          // Lines held for a probe may yet come back to be checked again.
          if (FContext.Reach.WaitForLeftovers(state.Running)) continue;
          break;
        }
        {
          // Counted out however the check ends.
          TScopeExit checked([&state]() noexcept { state.LinesInFlight.fetch_sub(1); });
          CheckLineOfRun(FContext, *client, line, kinds);
        }
        // A turn in line for a seat between lines, told through the wait
        // hook as the run's other waits are: a line whose every wait
        // was over at once (a refused connect, an answer already there)
        // never gives its seat up, and the workers in line would wait until
        // they overdraw and crowd the processors after all.
        const BlockingWait nextTurn;
      }
    }
  } catch (...) {
    // A failing worker ends alone and silently; the others go on.
  }
}

bool TakeNextLine(CheckContext& context, std::string& line, std::vector<ProxyKind>& kinds) {
  std::atomic<int>& inFlight = context.State.LinesInFlight;
  if (context.Reach.TakeRequeued(line, kinds)) {
    inFlight.fetch_add(1);
    return true;
  }
  kinds.clear();
  std::lock_guard<std::mutex> lock(context.QueueLock);
  auto& cursor = context.State.Cursor;
  for (int at = cursor.load(); at >= 0; at = cursor.load()) {
    std::string& candidate = context.CheckQueue[static_cast<std::size_t>(at)];
    const bool taken = !candidate.empty();
    // In flight before the cursor shows it taken: a reader of both never
    // counts it done while it is checked.
    if (taken) inFlight.fetch_add(1);
    cursor.store(at - 1);
    if (taken) {
      line = candidate;
      return true;
    }
  }
  return false;
}

bool AwaitProbeBeforeTheRun(CheckContext& context, THTTPClient& client) {
  RunState& state = context.State;
  JudgeProbe& probe = context.Probe;
  {
    const BlockingWait waiting;
    std::unique_lock<std::mutex> lock(probe.Lock);
    if (probe.Taken) {
      probe.Learned.wait(lock, [&] { return probe.Known || !state.Running.load(); });
      return probe.Known && probe.Refusal.empty() && state.Running.load();
    }
    probe.Taken = true;
  }
  std::unique_lock<std::mutex> lock(probe.Lock, std::defer_lock);
  // The fetches take seconds, so the lock is not held: no other worker
  // reads the findings before Known is set.
  FindJudges(state.Config, state.Running, client, probe);
  lock.lock();
  probe.Known = true;
  lock.unlock();
  probe.Learned.notify_all();
  // A fetch that Stop cut short learned nothing worth telling.
  if (!state.Running.load()) return false;
  if (!probe.Refusal.empty()) {
    // No line is checked: the queue is let go, so that the run ends as
    // soon as the workers have, with none taken.
    std::lock_guard<std::mutex> queueLock(context.QueueLock);
    context.CheckQueue.clear();
    state.QueueSize.store(0);
    state.Cursor.store(-1);
    return false;
  }
  if (context.Sink != nullptr && !probe.Judges.empty()) context.Sink->JudgeOrigin(probe.OwnAddress);
  return true;
}

void WakeProbeWaiters(CheckContext& context) {
  // Taking the lock orders the cleared Running before the waiters' next
  // look at it: none of them can miss the wake-up.
  { std::lock_guard<std::mutex> lock(context.Probe.Lock); }
  context.Probe.Learned.notify_all();
}
