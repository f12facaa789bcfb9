// The verdicts' way from the workers to the window thread: every record
// arrives, in the order it was queued, with no flush at the end, and small
// batches come no closer together than the window can paint.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <string>
#include <thread>
#include <vector>

#include "app/apptest.h"
#include "app/resultrelay.h"

namespace {

using apptest::WaitUntil;

CheckRecord Record(int thread, int n) {
  CheckRecord record;
  record.Line = std::to_string(thread) + ":" + std::to_string(n);
  record.Reason = FailReason::Refused;
  return record;
}

// What the window thread was given, batch by batch.
struct Received {
  explicit Received(ResultRelay& relay) {
    QObject::connect(&relay, &ResultRelay::RecordsArrived, [this](std::vector<CheckRecord>& batch) {
      Sizes.push_back(batch.size());
      Times.push_back(Clock.nsecsElapsed());
      for (const CheckRecord& record : batch) Lines.push_back(record.Line);
    });
    Clock.start();
  }
  std::vector<std::string> Lines;
  std::vector<std::size_t> Sizes;
  std::vector<qint64> Times;
  QElapsedTimer Clock;
};

TEST(ResultRelay, EveryRecordArrivesInOrderWithoutAFlush) {
  ResultRelay relay;
  Received received(relay);
  // Bursts and trickles from several threads at once, as a probe's hand-over
  // of held lines comes beside the workers' own verdicts.
  constexpr int kThreads = 6;
  constexpr int kEach = 3 * static_cast<int>(ResultRelay::kBatchRecords) + 77;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&relay, t] {
      for (int n = 0; n < kEach; ++n) {
        relay.NotGoodRecord(Record(t, n));
        // Odd threads trickle while the window thread delivers.
        if (t % 2 == 1) std::this_thread::yield();
      }
    });
  }
  // Delivered while they still queue: a record that comes as a turn is put
  // off must not be left for a flush.
  const std::size_t total = static_cast<std::size_t>(kThreads * kEach);
  const bool all = WaitUntil([&] { return received.Lines.size() == total; });
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(all) << received.Lines.size() << " of " << total << " arrived";
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : received.Lines) {
    const auto colon = line.find(':');
    const int t = std::stoi(line.substr(0, colon));
    const int n = std::stoi(line.substr(colon + 1));
    ASSERT_EQ(n, next[static_cast<std::size_t>(t)]) << "thread " << t << " out of order";
    ++next[static_cast<std::size_t>(t)];
  }
  for (const std::size_t size : received.Sizes) EXPECT_LE(size, ResultRelay::kBatchRecords);
}

TEST(ResultRelay, SmallBatchesComeAtLeastTheLeastGapApart) {
  ResultRelay relay;
  Received received(relay);
  for (int n = 0; n < 4; ++n) {
    relay.NotGoodRecord(Record(0, n));
    ASSERT_TRUE(
        WaitUntil([&] { return received.Lines.size() == static_cast<std::size_t>(n + 1); }));
  }
  const qint64 gapNs = std::chrono::nanoseconds(ResultRelay::kLeastGap).count();
  for (std::size_t i = 1; i < received.Times.size(); ++i)
    EXPECT_GE(received.Times[i] - received.Times[i - 1], gapNs) << "batch " << i;
}

TEST(ResultRelay, FlushDeliversWhatAPutOffTurnStillHolds) {
  ResultRelay relay;
  Received received(relay);
  relay.NotGoodRecord(Record(0, 0));
  ASSERT_TRUE(WaitUntil([&] { return received.Lines.size() == 1; }));
  // Queued just after a batch: its turn is put off, and a flush (a run's
  // start or end) does not wait for it.
  relay.NotGoodRecord(Record(0, 1));
  relay.Flush();
  EXPECT_EQ(received.Lines.size(), 2u);
}

}  // namespace
