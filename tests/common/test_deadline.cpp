/*
 * Checks TDeadline, which turns a moment in time into the timeout still allowed for a wait. The
 * current time is passed to the queries, so the tests use the fixed kNow and never sleep. Timeouts
 * are in milliseconds, with -1 for no limit and 0 for a poll, and a deadline that is not set
 * leaves them unchanged.
 */
#include "common/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "support/rowname.h"

namespace {

using ::zentrelix::test::PrintTo;
using ::zentrelix::test::RowName;
using Clock = TDeadline::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// One fixed moment: every query below is asked at a time given relative to
// it, never at the real clock's.
const Clock::time_point kNow = Clock::now();

struct CapRow {
  const char* name;
  Clock::duration left;  // from kNow to the deadline
  std::int32_t timeout;
  std::int32_t capped;
};

class DeadlineCap : public ::testing::TestWithParam<CapRow> {};

TEST_P(DeadlineCap, CutsTheTimeoutToWhatIsLeft) {
  const CapRow& row = GetParam();
  const TDeadline deadline(kNow + row.left);
  EXPECT_EQ(deadline.Cap(row.timeout, kNow), row.capped);
}

// What is left is rounded up: 1500 microseconds count as 2 ms and 300 as 1. Rounded down, 300
// would become 0, and a caller would poll in a tight loop until the deadline came. Once the
// deadline is reached the result is 0 even for -1, so no wait is left without a limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeadlineCap,
    ::testing::Values(CapRow{"ShorterTimeoutStays", milliseconds(500), 200, 200},
                      CapRow{"LongerTimeoutIsCut", milliseconds(500), 2000, 500},
                      CapRow{"NoLimitBecomesTheRest", milliseconds(500), -1, 500},
                      CapRow{"PollStaysAPoll", milliseconds(500), 0, 0},
                      CapRow{"PartOfAMillisecondCountsWhole", microseconds(300), 2000, 1},
                      CapRow{"RoundsUpNotDown", microseconds(1'500), 2000, 2},
                      CapRow{"PassedGivesZero", -milliseconds(10), 2000, 0},
                      CapRow{"ReachedGivesZero", Clock::duration::zero(), 2000, 0},
                      CapRow{"PassedNoLimitGivesZero", -milliseconds(10), -1, 0}),
    RowName<CapRow>);

TEST(Deadline, NoneLeavesEveryTimeoutAsItIs) {
  const TDeadline none;
  EXPECT_FALSE(none.IsSet());
  EXPECT_FALSE(none.Expired(kNow + std::chrono::hours(24 * 365)));
  // The same -1 that means no limit as a timeout, so the value can be used as one directly.
  EXPECT_EQ(none.LeftMs(kNow), -1);
  for (const std::int32_t timeout : {-1, 0, 1, 15000, INT32_MAX}) {
    EXPECT_EQ(none.Cap(timeout, kNow), timeout);
  }
}

TEST(Deadline, ExpiresAtItsMomentNotBefore) {
  const TDeadline deadline(kNow);
  EXPECT_FALSE(deadline.Expired(kNow - microseconds(1)));
  EXPECT_TRUE(deadline.Expired(kNow));
  EXPECT_TRUE(deadline.Expired(kNow + milliseconds(1)));
  // A single microsecond left still reads as 1, which keeps 0 for a deadline that has been
  // reached.
  EXPECT_EQ(deadline.LeftMs(kNow - microseconds(1)), 1);
}

TEST(Deadline, InCountsFromTheGivenMoment) {
  const TDeadline deadline = TDeadline::In(300, kNow);
  ASSERT_TRUE(deadline.IsSet());
  EXPECT_EQ(deadline.At(), kNow + milliseconds(300));
  EXPECT_EQ(deadline.LeftMs(kNow + milliseconds(100)), 200);
  // A negative time gives no deadline at all, while 0 gives one that has expired at once.
  EXPECT_FALSE(TDeadline::In(-1, kNow).IsSet());
  EXPECT_TRUE(TDeadline::In(0, kNow).Expired(kNow));
}

TEST(Deadline, FarDeadlineIsClampedToTheTimeoutRange) {
  // 400 days are 34,560,000,000 ms, beyond INT32_MAX (2,147,483,647); a plain conversion would
  // wrap, possibly to a negative value that reads as no limit.
  const TDeadline far(kNow + std::chrono::hours(24 * 400));
  EXPECT_EQ(far.LeftMs(kNow), INT32_MAX);
  EXPECT_EQ(far.Cap(-1, kNow), INT32_MAX);
  EXPECT_EQ(far.Cap(1000, kNow), 1000);
}

TEST(Deadline, SoonerTakesTheEarlierAndIgnoresNone) {
  const TDeadline early(kNow + milliseconds(100));
  const TDeadline late(kNow + milliseconds(900));
  const TDeadline none;
  EXPECT_EQ(early.Sooner(late).At(), early.At());
  EXPECT_EQ(late.Sooner(early).At(), early.At());
  // Asked in both orders, since an unset deadline must lose to a set one on either side and not
  // count as a very early moment.
  EXPECT_EQ(none.Sooner(late).At(), late.At());
  EXPECT_EQ(late.Sooner(none).At(), late.At());
  EXPECT_FALSE(none.Sooner(none).IsSet());
}

}  // namespace
