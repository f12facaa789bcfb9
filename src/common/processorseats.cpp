#include "common/processorseats.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The seats the thread sits on, null while it holds none.
thread_local ProcessorSeats* tSeatedOn = nullptr;
thread_local std::int64_t tSeatWaitNs = 0;

}  // namespace

// One thread in line, on its own stack. A freed seat wakes the head of the
// line alone, and the thread it wakes goes on without the seats' lock,
// which thousands of threads take and give at a wave of answers.
struct ProcessorSeats::Waiter {
  std::atomic<int> Granted{0};
};

namespace {

// Sleeps while `word` is 0, at most until `until`; false once that passed.
bool SleepWhileZero(std::atomic<int>& word, Clock::time_point until) {
  while (word.load(std::memory_order_acquire) == 0) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait{static_cast<std::time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Woken, timed out, interrupted or already granted: the loop looks again.
    ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
  }
  return true;
}

void WakeOne(std::atomic<int>& word) {
  // The sleeper may have seen the grant and gone before the wake: a wake
  // of a word no one sleeps on does nothing.
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

ProcessorSeats::ProcessorSeats(int seats) : FCount(std::max(seats, 1)), FFree(FCount) {}

void ProcessorSeats::Take() {
  std::unique_lock<std::mutex> lock(FLock);
  if (FFree > 0 && FLine.empty()) {
    --FFree;
    FMostSeated = std::max(FMostSeated, FCount - FFree);
    return;
  }
  const Clock::time_point began = Clock::now();
  Waiter waiter;
  FLine.push_back(&waiter);
  lock.unlock();
  if (!SleepWhileZero(waiter.Granted, began + kMostSeatWait)) {
    lock.lock();
    // Granted as the wait ran out, or out of line and seated anyway, the
    // seat owed to the next Give.
    if (waiter.Granted.load(std::memory_order_acquire) == 0) {
      FLine.erase(std::find(FLine.begin(), FLine.end(), &waiter));
      --FFree;
      ++FOverdrawn;
      FMostSeated = std::max(FMostSeated, FCount - FFree);
    }
    lock.unlock();
  }
  tSeatWaitNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
}

void ProcessorSeats::Give() {
  Waiter* next = nullptr;
  {
    const std::lock_guard<std::mutex> lock(FLock);
    ++FFree;
    if (FFree <= 0 || FLine.empty()) return;
    // Handed straight to the head of the line: no newcomer takes it first.
    next = FLine.front();
    FLine.pop_front();
    --FFree;
    // Under the lock: a waiter whose wait ran out looks at it there.
    next->Granted.store(1, std::memory_order_release);
  }
  WakeOne(next->Granted);
}

int ProcessorSeats::Seated() const {
  const std::lock_guard<std::mutex> lock(FLock);
  return FCount - FFree;
}

int ProcessorSeats::MostSeated() const {
  const std::lock_guard<std::mutex> lock(FLock);
  return FMostSeated;
}

int ProcessorSeats::InLine() const {
  const std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FLine.size());
}

long ProcessorSeats::Overdrawn() const {
  const std::lock_guard<std::mutex> lock(FLock);
  return FOverdrawn;
}

SeatedThread::SeatedThread(ProcessorSeats* seats) : FSeats(seats) {
  if (FSeats == nullptr) return;
  FSeats->Take();
  tSeatedOn = FSeats;
}

SeatedThread::~SeatedThread() {
  if (FSeats == nullptr) return;
  if (tSeatedOn == FSeats) FSeats->Give();
  tSeatedOn = nullptr;
}

// Both keep errno as the wait left it: the caller reads it after.
SeatFreeWhileWaiting::SeatFreeWhileWaiting() : FGaveUp(tSeatedOn) {
  if (FGaveUp == nullptr) return;
  const int kept = errno;
  tSeatedOn = nullptr;
  FGaveUp->Give();
  errno = kept;
}

SeatFreeWhileWaiting::~SeatFreeWhileWaiting() {
  if (FGaveUp == nullptr) return;
  const int kept = errno;
  FGaveUp->Take();
  tSeatedOn = FGaveUp;
  errno = kept;
}

int ProcessorSeatsForThisMachine() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int processors = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return 2 * std::max(processors, 1);
}

std::int64_t ThreadSeatWaitNs() { return tSeatWaitNs; }
