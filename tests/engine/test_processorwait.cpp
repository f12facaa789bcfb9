// The system's account of how long a thread waited for a processor, which
// tells a timeout the checker caused from one the proxy did.
#include "engine/run/processorwait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/processorseats.h"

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

TEST(ProcessorWait, TheAccountAlsoTellsTimeOnAProcessor) {
  const ThreadProcessorTimes before = ReadThreadProcessorTimes();
  if (before.RunNs < 0) GTEST_SKIP() << "the system keeps no such account here";
  ASSERT_GE(before.WaitNs, 0);
  // Spinning is time on a processor, however the scheduler slices it.
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  ThreadProcessorTimes after = before;
  while (after.RunNs - before.RunNs < 5'000'000 && Clock::now() < limit)
    after = ReadThreadProcessorTimes();
  EXPECT_GE(after.RunNs - before.RunNs, 5'000'000);
  EXPECT_GE(after.WaitNs, before.WaitNs);
}

// A wait in line for one of the run's processor seats is as much a wait
// for a processor as one in the system's run queue: a fetch that timed out
// there is made again, not blamed on the proxy.
TEST(ProcessorWait, ATimeInLineForASeatCounts) {
  if (ThreadProcessorWaitNs() < 0) GTEST_SKIP() << "the system keeps no such account here";
  ProcessorSeats seats(1);
  seats.Take();
  std::int64_t before = -1;
  std::int64_t after = -1;
  std::atomic<bool> inLine{false};
  std::thread other([&] {
    before = ThreadProcessorWaitNs();
    inLine.store(true);
    seats.Take();
    after = ThreadProcessorWaitNs();
    seats.Give();
  });
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  while ((!inLine.load() || seats.InLine() == 0) && Clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(seats.InLine(), 1);
  const Clock::time_point lined = Clock::now();
  // Held 20 ms after the other thread is in line, asleep there.
  while (Clock::now() - lined < std::chrono::milliseconds(20)) std::this_thread::yield();
  seats.Give();
  other.join();
  ASSERT_GE(before, 0);
  EXPECT_GE(after - before, 20'000'000) << "waited " << (after - before) << " ns";
}

// A read made while no descriptor is left knows nothing, and the next one,
// once descriptors are free again, knows again: a process that was short
// at its first read is not left without the account for the rest of its
// life. In a child of its own, so that the first read is the child's.
TEST(ProcessorWaitDeathTest, AReadWithoutADescriptorIsTriedAgainAtTheNext) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own checks need descriptors too";
#else
  // Not through the reader: the child runs this body again, and its first
  // read must come below.
  if (::access("/proc/thread-self/schedstat", R_OK) != 0)
    GTEST_SKIP() << "the system keeps no such account here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit before{};
        getrlimit(RLIMIT_NOFILE, &before);
        rlimit low = before;
        low.rlim_cur = 32;
        setrlimit(RLIMIT_NOFILE, &low);
        std::vector<int> taken;
        for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY))
          taken.push_back(fd);
        const bool unknownWhileShort = ThreadProcessorWaitNs() < 0;
        for (const int fd : taken) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &before);
        const bool knownAfter = ThreadProcessorWaitNs() >= 0;
        std::_Exit(unknownWhileShort && knownAfter ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace zentrelix::test
