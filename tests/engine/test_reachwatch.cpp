// The watch on our own reach, driven by a probe the test answers: what it
// holds, what it hands over, what it puts back, and when it switches off.
#include "engine/run/reachwatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/run/resultsink.h"
#include "support/wait.h"

namespace zentrelix::test {
namespace {

using std::chrono::milliseconds;

class KeepingSink : public ResultSink {
 public:
  void ResultLine(const std::string&) override {}
  void NotGoodRecord(const CheckRecord& record) override {
    const std::lock_guard<std::mutex> lock(FLock);
    FLines.push_back(record.Line);
  }
  std::vector<std::string> Lines() const {
    const std::lock_guard<std::mutex> lock(FLock);
    return FLines;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
};

std::vector<CheckRecord> Failed(const std::string& line) {
  CheckRecord record;
  record.Line = line;
  record.Reason = FailReason::Timeout;
  return {record};
}

class ReachWatchTest : public testing::Test {
 protected:
  void Begin(milliseconds interval = milliseconds(50), const std::atomic<int>* workers = nullptr,
             milliseconds gap = ReachWatch::kMinProbeGap) {
    watch.Begin(
        &sink,
        [this] {
          probes.fetch_add(1);
          return reachable.load();
        },
        [] {}, interval, workers, gap);
  }

  KeepingSink sink;
  ReachWatch watch;
  std::atomic<bool> reachable{true};
  std::atomic<int> probes{0};
  std::atomic<bool> running{true};
};

TEST_F(ReachWatchTest, AHeldLineIsHandedOverOnceAProbeAfterItAnswers) {
  Begin();
  ASSERT_TRUE(watch.Hold("a", Failed("a"), watch.Take()));
  EXPECT_TRUE(sink.Lines().empty()) << "held until a probe after it";
  ASSERT_TRUE(WaitUntil([&] { return sink.Lines().size() == 1; }));
  EXPECT_EQ(sink.Lines()[0], "a");
  EXPECT_FALSE(watch.Lost());
  // Out of lines with nothing held: the worker may end.
  EXPECT_FALSE(watch.WaitForLeftovers(running));
  watch.End();
  EXPECT_EQ(watch.Outages(), 0);
}

TEST_F(ReachWatchTest, AFailedProbePausesAndPutsBackWhatWasHeld) {
  Begin();
  ASSERT_TRUE(WaitUntil([&] { return probes.load() >= 1; }));
  reachable.store(false);
  ASSERT_TRUE(watch.Hold("a", Failed("a"), watch.Take()));
  ASSERT_TRUE(WaitUntil([&] { return watch.Lost(); }));
  // Lines taken while lost are put back too, even when they end after the
  // site is back.
  const ReachWatch::Mark duringOutage = watch.Take();
  EXPECT_TRUE(duringOutage.Lost);
  std::string line;
  std::vector<ProxyKind> kinds;
  ASSERT_TRUE(WaitUntil([&] { return watch.Rechecked() == 1; }));
  reachable.store(true);
  EXPECT_TRUE(watch.WaitWhileLost(running));
  EXPECT_FALSE(watch.Lost());
  ASSERT_TRUE(watch.Hold("b", Failed("b"), duringOutage));
  ASSERT_TRUE(WaitUntil([&] { return watch.Rechecked() == 2; }));
  ASSERT_TRUE(watch.TakeRequeued(line, kinds));
  EXPECT_EQ(line, "a");
  EXPECT_TRUE(kinds.empty()) << "a line with no good kind is checked again in every kind";
  ASSERT_TRUE(watch.TakeRequeued(line, kinds));
  EXPECT_EQ(line, "b");
  EXPECT_FALSE(watch.TakeRequeued(line, kinds));
  EXPECT_TRUE(sink.Lines().empty()) << "a requeued line's old verdict is dropped";
  EXPECT_EQ(watch.Outages(), 1);
  watch.End();
}

TEST_F(ReachWatchTest, ALineWithAGoodKindIsPutBackForItsFailedKindsAlone) {
  Begin(milliseconds(60'000));  // only the probes asked for come
  ASSERT_TRUE(WaitUntil([&] { return probes.load() >= 1; }));
  reachable.store(false);
  std::vector<CheckRecord> failed = Failed("a");
  failed.front().Kind = ProxyKind::HTTP;
  ASSERT_TRUE(watch.Hold("a", failed, watch.Take(), true));
  EXPECT_TRUE(watch.WaitForLeftovers(running));
  std::string line;
  std::vector<ProxyKind> kinds;
  ASSERT_TRUE(watch.TakeRequeued(line, kinds));
  EXPECT_EQ(line, "a");
  EXPECT_EQ(kinds, std::vector<ProxyKind>{ProxyKind::HTTP});
  watch.End();
  EXPECT_TRUE(sink.Lines().empty()) << "the failed kind's old verdict is dropped";
}

TEST_F(ReachWatchTest, AWorkerOutOfLinesWaitsForHeldLinesToComeBack) {
  Begin(milliseconds(60'000));  // only the probes asked for come
  ASSERT_TRUE(WaitUntil([&] { return probes.load() >= 1; }));
  reachable.store(false);
  ASSERT_TRUE(watch.Hold("a", Failed("a"), watch.Take()));
  // Its wait asks for a probe, which finds the site gone and puts the line
  // back for this worker to take.
  EXPECT_TRUE(watch.WaitForLeftovers(running));
  std::string line;
  std::vector<ProxyKind> kinds;
  EXPECT_TRUE(watch.TakeRequeued(line, kinds));
  EXPECT_EQ(line, "a");
  watch.End();
}

TEST_F(ReachWatchTest, EveryWorkerOutOfLinesEndsOnceTheLastHeldLineIsHandedOver) {
  Begin(milliseconds(60'000));  // only the probes asked for come
  ASSERT_TRUE(WaitUntil([&] { return probes.load() >= 1; }));
  ASSERT_TRUE(watch.Hold("a", Failed("a"), watch.Take()));
  // They leave one after another, each waking the next: none may be left
  // waiting for a probe a minute away.
  constexpr int kWorkers = 64;
  std::atomic<int> ended{0};
  std::atomic<int> again{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      if (watch.WaitForLeftovers(running)) again.fetch_add(1);
      ended.fetch_add(1);
    });
  }
  const bool allEnded = WaitUntil([&] { return ended.load() == kWorkers; });
  if (!allEnded) watch.WakeAll();
  for (std::thread& worker : workers) worker.join();
  EXPECT_TRUE(allEnded) << ended.load() << " of " << kWorkers << " ended";
  EXPECT_EQ(again.load(), 0) << "nothing was put back to take";
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"a"});
  watch.End();
}

TEST_F(ReachWatchTest, TheLastWorkerOutOfLinesHasTheProbeMadeAtOnce) {
  // Neither the interval nor the gap after a probe asked for ends within
  // the test: only the probe made once every worker waits lets them go.
  constexpr int kWorkers = 3;
  const std::atomic<int> live{kWorkers};
  Begin(milliseconds(600'000), &live, milliseconds(600'000));
  ASSERT_TRUE(WaitUntil([&] { return probes.load() >= 1; }));
  std::atomic<int> ended{0};
  std::vector<std::thread> workers;
  std::vector<std::string> held;
  for (int i = 0; i < kWorkers; ++i) {
    held.push_back(std::string(1, static_cast<char>('a' + i)));
    ASSERT_TRUE(watch.Hold(held.back(), Failed(held.back()), watch.Take()));
    workers.emplace_back([&] {
      if (!watch.WaitForLeftovers(running)) ended.fetch_add(1);
    });
  }
  const bool allEnded = WaitUntil([&] { return ended.load() == kWorkers; });
  const int endedInTime = ended.load();
  std::vector<std::string> handed = sink.Lines();
  if (!allEnded) {
    running.store(false);
    watch.WakeAll();
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_TRUE(allEnded) << endedInTime << " of " << kWorkers << " ended";
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, held);
  EXPECT_EQ(probes.load(), 2);
  watch.End();
}

TEST_F(ReachWatchTest, ASiteThatTakesNoDirectConnectSwitchesTheWatchOff) {
  reachable.store(false);
  Begin();
  ASSERT_TRUE(WaitUntil([&] { return probes.load() >= 1; }));
  // Off, it holds nothing: the caller hands its verdicts over at once.
  ASSERT_TRUE(WaitUntil([&] { return !watch.Hold("x", Failed("x"), watch.Take()); }));
  EXPECT_FALSE(watch.Lost());
  EXPECT_EQ(probes.load(), 1) << "no probe after the first";
  watch.End();
}

TEST_F(ReachWatchTest, EndHandsOverWhatIsStillHeldOrPutBack) {
  Begin(milliseconds(60'000));
  ASSERT_TRUE(WaitUntil([&] { return probes.load() >= 1; }));
  ASSERT_TRUE(watch.Hold("a", Failed("a"), watch.Take()));
  watch.End();
  EXPECT_EQ(sink.Lines(), std::vector<std::string>{"a"});
  EXPECT_FALSE(watch.Hold("b", Failed("b"), watch.Take())) << "ended: the caller hands over";
}

}  // namespace
}  // namespace zentrelix::test
