#include "engine/run/threads.h"

#include <memory>

#include "common/processorseats.h"
#include "common/scopeexit.h"
#include "engine/check/checklimits.h"
#include "engine/check/checkline.h"
#include "net/http/httpclient.h"
#include "net/socket/tcpblocksocket.h"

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
        // Counted out however the check ends.
        TScopeExit checked([&state]() noexcept { state.LinesInFlight.fetch_sub(1); });
        CheckLine(FContext, *client, line, kinds);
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
