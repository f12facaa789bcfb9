// The system's account of how long a thread waited for a processor, which
// tells a timeout the checker caused from one the proxy did.
#include "engine/processorwait.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace zentrelix::test {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps the calling thread on one processor while it lives.
class PinnedHere {
 public:
  explicit PinnedHere(std::size_t cpu) {
    pthread_getaffinity_np(pthread_self(), sizeof FBefore, &FBefore);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    FPinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  ~PinnedHere() { pthread_setaffinity_np(pthread_self(), sizeof FBefore, &FBefore); }
  PinnedHere(const PinnedHere&) = delete;
  PinnedHere& operator=(const PinnedHere&) = delete;
  bool Pinned() const { return FPinned; }

 private:
  cpu_set_t FBefore{};
  bool FPinned = false;
};

std::size_t FirstAllowedProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (std::size_t cpu = 0; cpu < static_cast<std::size_t>(CPU_SETSIZE); ++cpu)
    if (CPU_ISSET(cpu, &allowed)) return cpu;
  return 0;
}

TEST(ProcessorWait, GrowsWhileAnotherThreadHoldsTheProcessor) {
  if (ThreadProcessorWaitNs() < 0) GTEST_SKIP() << "the system keeps no such account here";
  const std::size_t cpu = FirstAllowedProcessor();
  PinnedHere pinned(cpu);
  ASSERT_TRUE(pinned.Pinned());
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    PinnedHere beside(cpu);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  // Both threads want the one processor, so each waits while the other
  // runs; the account grows by the scheduler's slices.
  const std::int64_t before = ThreadProcessorWaitNs();
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  std::int64_t after = before;
  while (after - before < 10'000'000 && Clock::now() < limit) after = ThreadProcessorWaitNs();
  stop.store(true);
  busy.join();
  ASSERT_GE(before, 0);
  EXPECT_GE(after - before, 10'000'000) << "waited " << (after - before) << " ns in ten seconds";
}

TEST(ProcessorWait, EachThreadHasAnAccountOfItsOwn) {
  if (ThreadProcessorWaitNs() < 0) GTEST_SKIP() << "the system keeps no such account here";
  // A new thread starts from nothing, however long this one has waited.
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  while (ThreadProcessorWaitNs() == 0 && Clock::now() < limit) std::this_thread::yield();
  std::int64_t fresh = -1;
  std::thread other([&] { fresh = ThreadProcessorWaitNs(); });
  other.join();
  EXPECT_GE(fresh, 0);
  EXPECT_LT(fresh, 1'000'000'000);
}

}  // namespace
}  // namespace zentrelix::test
