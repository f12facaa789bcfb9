// Seats on the processors: how many threads compute at once, what a wait
// gives back, who is seated next, what a wait in line counts as, and the
// safety net of a seat taken all the same.
#include "common/processorseats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zentrelix::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Spins, yielding, until `done` holds or ten seconds have passed.
template <typename Done>
bool SpinUntil(Done done) {
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() >= limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ProcessorSeats, NoMoreThreadsComputeThanThereAreSeats) {
  ProcessorSeats seats(2);
  std::atomic<int> computing{0};
  std::atomic<int> most{0};
  std::atomic<int> rounds{0};
  std::mutex lock;
  std::condition_variable never;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      const SeatedThread seated(&seats);
      for (int i = 0; i < 200; ++i) {
        const int now = computing.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        computing.fetch_sub(1);
        // A short blocking wait, as a worker's poll is.
        const SeatFreeWhileWaiting unseated;
        std::unique_lock<std::mutex> held(lock);
        never.wait_for(held, std::chrono::microseconds(50));
        rounds.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(rounds.load(), 8 * 200);
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(seats.MostSeated(), 2);
  EXPECT_EQ(seats.Overdrawn(), 0);
  EXPECT_EQ(seats.Seated(), 0) << "every seat is given back as its thread ends";
}

TEST(ProcessorSeats, AWaitLeavesTheSeatToAnotherThread) {
  ProcessorSeats seats(1);
  std::mutex lock;
  std::condition_variable changed;
  bool waiting = false;
  bool otherSeated = false;
  std::thread first([&] {
    const SeatedThread seated(&seats);
    const SeatFreeWhileWaiting unseated;
    std::unique_lock<std::mutex> held(lock);
    waiting = true;
    changed.notify_all();
    changed.wait(held, [&] { return otherSeated; });
  });
  {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return waiting; });
  }
  // The one seat is free while the first thread waits: the second sits
  // down at once, without waiting in line.
  std::thread second([&] {
    const SeatedThread seated(&seats);
    const std::lock_guard<std::mutex> held(lock);
    otherSeated = true;
    changed.notify_all();
  });
  second.join();
  first.join();
  EXPECT_EQ(seats.Overdrawn(), 0);
  EXPECT_EQ(seats.MostSeated(), 1);
  EXPECT_EQ(seats.Seated(), 0);
}

TEST(ProcessorSeats, AWaitKeepsErrnoAsTheWaitLeftIt) {
  // The caller of a poll reads errno after the seat was given and taken.
  ProcessorSeats seats(1);
  const SeatedThread seated(&seats);
  errno = EAGAIN;
  {
    const SeatFreeWhileWaiting unseated;
    EXPECT_EQ(errno, EAGAIN);
    errno = ETIMEDOUT;
  }
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(seats.Seated(), 1);
}

TEST(ProcessorSeats, WaitsAreNothingOnAThreadWithoutASeat) {
  ProcessorSeats seats(1);
  seats.Take();
  {
    // Neither gives the seat this thread took by hand, nor takes another.
    const SeatFreeWhileWaiting unseated;
    EXPECT_EQ(seats.Seated(), 1);
  }
  EXPECT_EQ(seats.Seated(), 1);
  seats.Give();
  // Null seats: a run without them.
  const SeatedThread none(nullptr);
  const SeatFreeWhileWaiting unseated;
  EXPECT_EQ(seats.Seated(), 0);
}

TEST(ProcessorSeats, AFreedSeatGoesToTheLongestInLineAndTheWaitIsCounted) {
  ProcessorSeats seats(1);
  seats.Take();
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::int64_t> waited(3, 0);
  std::vector<Clock::time_point> inLine(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const std::int64_t before = ThreadSeatWaitNs();
      seats.Take();
      waited[static_cast<std::size_t>(t)] = ThreadSeatWaitNs() - before;
      {
        const std::lock_guard<std::mutex> held(lock);
        order.push_back(t);
      }
      seats.Give();
    });
    // The next one comes only once this one is in line.
    ASSERT_TRUE(SpinUntil([&] { return seats.InLine() == t + 1; }));
    inLine[static_cast<std::size_t>(t)] = Clock::now();
  }
  // The seat stays taken for 20 ms after the last is in line.
  ASSERT_TRUE(SpinUntil([&] { return Clock::now() - inLine[2] >= milliseconds(20); }));
  const Clock::time_point given = Clock::now();
  seats.Give();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (std::size_t t = 0; t < 3; ++t) {
    // Each was in line before the time taken here, and still after the Give.
    const auto least =
        std::chrono::duration_cast<std::chrono::nanoseconds>(given - inLine[t]).count();
    EXPECT_GE(waited[t], least) << "thread " << t;
  }
  EXPECT_EQ(seats.Overdrawn(), 0);
  EXPECT_EQ(seats.Seated(), 0);
}

TEST(ProcessorSeats, ASeatNotFreeInTimeIsTakenAllTheSameAndRepaid) {
  ProcessorSeats seats(1);
  seats.Take();
  std::atomic<bool> seated{false};
  std::int64_t waited = 0;
  // The seat is never given while the other thread waits: it sits down
  // after the longest wait, with the seats overdrawn.
  std::thread other([&] {
    seats.Take();
    waited = ThreadSeatWaitNs();
    seated.store(true);
  });
  other.join();
  EXPECT_TRUE(seated.load());
  EXPECT_GE(
      waited,
      std::chrono::duration_cast<std::chrono::nanoseconds>(ProcessorSeats::kMostSeatWait).count());
  EXPECT_EQ(seats.Overdrawn(), 1);
  EXPECT_EQ(seats.Seated(), 2);
  // The debt is paid first: one Give frees no seat for a newcomer...
  seats.Give();
  EXPECT_EQ(seats.Seated(), 1);
  seats.Give();
  EXPECT_EQ(seats.Seated(), 0);
  // ...and after both, a seat is free again at once.
  seats.Take();
  EXPECT_EQ(seats.Seated(), 1);
  EXPECT_EQ(seats.Overdrawn(), 1);
  seats.Give();
}

}  // namespace
}  // namespace zentrelix::test
