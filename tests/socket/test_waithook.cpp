// The wait hook: what tells it, what does not, and errno across it.
#include "net/socket/waithook.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zentrelix::test {
namespace {

thread_local int tBegun = 0;
thread_local int tEnded = 0;
thread_local bool tInside = false;

// Counts, and spoils errno as a hook that takes a lock might.
const WaitHook kCounting{[] {
                           ++tBegun;
                           tInside = true;
                           errno = EAGAIN;
                         },
                         [] {
                           ++tEnded;
                           tInside = false;
                           errno = EAGAIN;
                         }};

// Two connected ends, closed with the fixture.
class WaitHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tBegun = 0;
    tEnded = 0;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, FEnds), 0);
  }
  void TearDown() override {
    ::close(FEnds[0]);
    ::close(FEnds[1]);
  }
  int FEnds[2] = {-1, -1};
};

TEST_F(WaitHookTest, APollThatWaitsTellsTheHookOnceAroundIt) {
  const ThreadWaitHook hooked(&kCounting);
  pollfd p{FEnds[0], POLLIN, 0};
  EXPECT_EQ(PollWaiting(&p, 1, 20), 0);
  EXPECT_EQ(tBegun, 1);
  EXPECT_EQ(tEnded, 1);
  EXPECT_FALSE(tInside);
}

TEST_F(WaitHookTest, APollOnAReadySocketOrWithNoTimeTellsNothing) {
  const ThreadWaitHook hooked(&kCounting);
  ASSERT_EQ(::write(FEnds[1], "x", 1), 1);
  pollfd p{FEnds[0], POLLIN, 0};
  EXPECT_EQ(PollWaiting(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  pollfd q{FEnds[1], POLLIN, 0};
  EXPECT_EQ(PollWaiting(&q, 1, 0), 0);
  EXPECT_EQ(tBegun, 0);
  EXPECT_EQ(tEnded, 0);
}

TEST_F(WaitHookTest, AWaitInsideAnotherTellsNothingAndErrnoStays) {
  const ThreadWaitHook hooked(&kCounting);
  {
    const BlockingWait outer;
    EXPECT_TRUE(tInside);
    pollfd p{FEnds[0], POLLIN, 0};
    EXPECT_EQ(PollWaiting(&p, 1, 10), 0);
    {
      const BlockingWait inner;
      errno = ETIMEDOUT;
    }
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(tBegun, 1);
    EXPECT_EQ(tEnded, 0);
    errno = ECONNREFUSED;
  }
  EXPECT_EQ(errno, ECONNREFUSED) << "the hook's end leaves errno as the wait left it";
  EXPECT_EQ(tEnded, 1);
}

TEST_F(WaitHookTest, AHookIsTheThreadsOwnAndEndsWithItsObject) {
  {
    const ThreadWaitHook hooked(&kCounting);
    std::thread other([&] {
      const BlockingWait waiting;
      EXPECT_EQ(tBegun, 0) << "another thread has no hook";
    });
    other.join();
  }
  const BlockingWait waiting;
  pollfd p{FEnds[0], POLLIN, 0};
  EXPECT_EQ(PollWaiting(&p, 1, 10), 0);
  EXPECT_EQ(tBegun, 0);
}

}  // namespace
}  // namespace zentrelix::test
