#include "engine/run/connectgate.h"

#include <algorithm>
#include <chrono>

#include "net/socket/waithook.h"

namespace {

// However short our side runs, this many fetches still go.
constexpr int kFewestAtOnce = 4;
// Connections made in a row before the gate widens by an eighth.
constexpr int kCalmConnects = 32;
// A waiting worker looks again at least this often, so that a widening
// that came without a wake still lets it in.
constexpr std::chrono::milliseconds kRecheck{100};
// The longest a fetch that failed for our side's want waits to be made
// again, when no other fetch ends meanwhile.
constexpr std::chrono::milliseconds kRetryPause{20};

}  // namespace

void ConnectGate::Reset(int workers) {
  FWorkers = workers;
  FInFlight.store(0);
  FLimit.store(INT_MAX);
  FFailures.store(0);
  FCalm.store(0);
}

bool ConnectGate::Enter(const std::atomic<bool>& running) {
  while (true) {
    int now = FInFlight.load();
    while (now < FLimit.load()) {
      if (FInFlight.compare_exchange_weak(now, now + 1)) return true;
    }
    if (!running.load()) return false;
    const BlockingWait waiting;
    std::unique_lock<std::mutex> lock(FLock);
    FRoom.wait_for(lock, kRecheck);
  }
}

void ConnectGate::Leave() {
  FInFlight.fetch_sub(1);
  if (FLimit.load() != INT_MAX) FRoom.notify_one();
}

void ConnectGate::OurSideFailed() {
  FFailures.fetch_add(1);
  FCalm.store(0);
  const int lower = std::max(kFewestAtOnce, FInFlight.load() * 3 / 4);
  int limit = FLimit.load();
  while (lower < limit && !FLimit.compare_exchange_weak(limit, lower)) {
  }
}

void ConnectGate::PauseBeforeRetry(const std::atomic<bool>& running) {
  if (!running.load()) return;
  const BlockingWait waiting;
  std::unique_lock<std::mutex> lock(FLock);
  FRoom.wait_for(lock, kRetryPause);
}

void ConnectGate::Connected() {
  int limit = FLimit.load();
  if (limit == INT_MAX || FCalm.fetch_add(1) + 1 < kCalmConnects) return;
  FCalm.store(0);
  const int wider = limit + std::max(1, limit / 8);
  FLimit.compare_exchange_strong(limit, wider >= FWorkers ? INT_MAX : wider);
  FRoom.notify_all();
}
