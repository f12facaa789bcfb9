/*
 * Checks two helpers that run work on a second thread: StartBesideOrRunHere leaves the join to its
 * caller, while RunSideBySide returns or throws only after both of its jobs have ended.
 */
#include "common/sidebyside.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(StartBesideOrRunHereTest, WorkRunsOnTheThreadItKeeps) {
  std::thread thread;
  std::thread::id ranOn;
  // The plain ranOn is written by the other thread, and reading it is sound only after the join
  // below.
  StartBesideOrRunHere(thread, [&ranOn] { ranOn = std::this_thread::get_id(); });
  ASSERT_TRUE(thread.joinable());
  // Taken before the join, because a joined std::thread no longer has the id of the thread it ran.
  const std::thread::id started = thread.get_id();
  thread.join();
  EXPECT_EQ(ranOn, started);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(StartBesideOrRunHereTest, MoveOnlyWorkKeepsWhatItHolds) {
  std::thread thread;
  auto owned = std::make_unique<int>(42);
  std::atomic<int> seen{0};
  // The lambda owns a unique_ptr and is mutable, so it can be neither copied nor called through a
  // const object.
  StartBesideOrRunHere(thread, [value = std::move(owned), &seen]() mutable {
    seen = *value;
    value.reset();
  });
  thread.join();
  EXPECT_EQ(seen.load(), 42);
}

TEST(RunSideBySideTest, BothRunBeforeItReturns) {
  std::atomic<int> beside{0};
  int here = 0;
  RunSideBySide([&beside] { beside = 1; }, [&here] { here = 1; });
  EXPECT_EQ(beside.load(), 1);
  EXPECT_EQ(here, 1);
}

TEST(RunSideBySideTest, BesideFailureIsThrownOnAfterHereIsDone) {
  bool hereDone = false;
  EXPECT_THROW(
      RunSideBySide([] { throw std::runtime_error("beside"); }, [&hereDone] { hereDone = true; }),
      std::runtime_error);
  EXPECT_TRUE(hereDone);
}

TEST(RunSideBySideTest, HereFailureComesFirst) {
  std::atomic<bool> besideDone{false};
  try {
    RunSideBySide(
        [&besideDone] {
          // Set before the throw, so the flag shows that this job ran even though its own
          // exception is dropped in favour of "here". A logic_error that got out instead would
          // miss the handler below and fail the test.
          besideDone = true;
          throw std::logic_error("beside");
        },
        [] { throw std::runtime_error("here"); });
    FAIL() << "nothing was thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "here");
  }
  // Thrown only once the other side had ended: nothing runs on behind it.
  EXPECT_TRUE(besideDone.load());
}

}  // namespace
