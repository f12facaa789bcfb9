// The check of one line and the check run, against fixture proxies of our
// own (scripted replies, counted requests) and the proxy lab.
#include "engine/checkrun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "engine/run_helpers.h"
#include "engine/scripted_proxy.h"
#include "net/socket/sockapi.h"
#include "support/lab.h"

namespace zentrelix::test {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr char kMarker[] = "ZentrelixMarker-OK";
const std::string kPage = std::string("<html>") + kMarker + "</html>";

class CheckRunTest : public testing::Test {
 protected:
  CheckRunTest() : run(sink) {
    run.SetMarker(kMarker);
    // The scripted proxies answer without fetching: any address will do.
    run.SetTestUrl("http://127.0.0.1:9/page");
  }

  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run;
};

TEST_F(CheckRunTest, AttemptsStopAtTheFirstGoodFetch) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    int attempts;
    bool good;
    int fetches;
  };
  const ScriptedReply busy{503, kPage};
  const ScriptedReply ok{200, kPage};
  const Case cases[] = {
      {"GoodOnThirdOfThree", {busy, busy, ok}, 3, true, 3},
      {"GoodAtOnce", {ok}, 3, true, 1},
      {"NotGoodWithinTwo", {busy, busy, ok}, 2, false, 2},
      {"ZeroAttemptsMeansOne", {busy, ok}, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.replies);
    run.SetMode(CheckMode::HTTP);
    run.SetAttempts(c.attempts);
    RunToEnd(run, {proxy.HostPort()}, 1, 2000);
    EXPECT_EQ(proxy.Requests(), c.fetches);
    EXPECT_EQ(run.Snapshot().GoodHttp.size(), c.good ? 1u : 0u);
  }
}

TEST_F(CheckRunTest, VerdictNeedsStatus200AndTheMarker) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool good;
  };
  const std::string utf16 = [] {
    std::string body("\xFF\xFE", 2);
    for (char c : std::string("<p>") + kMarker + "</p>") {
      body.push_back(c);
      body.push_back('\0');
    }
    return body;
  }();
  const Case cases[] = {
      {"OkWithMarker", {200, kPage}, true},
      {"OkWithoutMarker", {200, "<html>nothing here</html>"}, false},
      {"NotFoundWithMarker", {404, kPage}, false},
      {"MarkerInOtherCase", {200, "zentrelixmarker-ok"}, false},
      {"Utf16BodyWithMark", {200, utf16}, true},
      {"MarkerAfterNul", {200, std::string("x\0", 2) + kMarker}, false},
  };
  run.SetMode(CheckMode::HTTP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy({c.reply});
    RunToEnd(run, {proxy.HostPort()}, 1, 2000);
    EXPECT_EQ(proxy.Requests(), 1);
    EXPECT_EQ(run.Snapshot().GoodHttp.size(), c.good ? 1u : 0u);
  }
}

TEST_F(CheckRunTest, HttpKindSendsAnAbsoluteTargetAndKeepsTheLineUntrimmed) {
  ScriptedProxy proxy({{200, kPage}});
  run.SetMode(CheckMode::HTTP);
  const std::string line = " 127.0.0.1 :" + std::to_string(proxy.Port());
  RunToEnd(run, {line}, 1, 2000);
  EXPECT_THAT(proxy.RequestLines(), ElementsAre("GET http://127.0.0.1:9/page HTTP/1.1"));
  EXPECT_THAT(run.Snapshot().GoodHttp, ElementsAre(line));
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - http"));
}

TEST_F(CheckRunTest, LinesAreTakenLastFirstAndEmptyLinesCountButAreNotChecked) {
  ScriptedProxy proxy({{200, kPage}});
  run.SetMode(CheckMode::HTTP);
  const std::string first = proxy.HostPort();
  const std::string last = " " + proxy.HostPort();
  const RunProgress end = RunToEnd(run, {first, "", last}, 1, 2000);
  EXPECT_TRUE(end.Ended);
  EXPECT_EQ(end.Taken(), 3);
  EXPECT_EQ(end.Threads, 0);
  EXPECT_EQ(proxy.Requests(), 2);
  EXPECT_THAT(run.Snapshot().GoodHttp, ElementsAre(last, first));
}

TEST_F(CheckRunTest, ThreadsAreCappedByTheLineCount) {
  ScriptedProxy proxy({{200, kPage, 300}});
  run.SetMode(CheckMode::HTTP);
  EXPECT_EQ(run.Start({proxy.HostPort(), proxy.HostPort(), proxy.HostPort()}, 10, 2000), 3);
  const RunProgress end = TickToEnd(run, std::chrono::seconds(20));
  EXPECT_TRUE(end.Ended);
  EXPECT_EQ(proxy.Requests(), 3);
  EXPECT_EQ(run.Snapshot().GoodHttp.size(), 3u);
}

TEST_F(CheckRunTest, ZeroThreadsRunsUntilStop) {
  ScriptedProxy proxy({{200, kPage}});
  EXPECT_EQ(run.Start({proxy.HostPort()}, 0, 2000), 0);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    const RunProgress tick = run.Tick();
    EXPECT_FALSE(tick.Ended);
    EXPECT_EQ(tick.Taken(), 0);
    EXPECT_EQ(tick.Threads, 0);
  }
  EXPECT_TRUE(run.Active());
  run.Stop();
  EXPECT_FALSE(run.Active());
  EXPECT_EQ(proxy.Requests(), 0);
}

TEST_F(CheckRunTest, StopLetsTheFetchInFlightFinishAndRecordsIt) {
  ScriptedProxy proxy({{200, kPage, 800}});
  run.SetMode(CheckMode::HTTP);
  const std::string line = proxy.HostPort();
  run.Start({line, line, line}, 1, 5000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (proxy.Requests() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(proxy.Requests(), 1);
  run.Stop();
  EXPECT_EQ(proxy.Requests(), 1) << "no further line is taken after Stop";
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - http"));
  EXPECT_EQ(run.Snapshot().GoodHttp.size(), 1u);
}

TEST_F(CheckRunTest, StartClearsTheGoodListsOfTheRunBefore) {
  ScriptedProxy proxy({{200, kPage}});
  run.SetMode(CheckMode::HTTP);
  RunToEnd(run, {proxy.HostPort()}, 1, 2000);
  ASSERT_EQ(run.Snapshot().GoodHttp.size(), 1u);
  ScriptedProxy dead({{503, ""}});
  RunToEnd(run, {dead.HostPort()}, 1, 2000);
  EXPECT_THAT(run.Snapshot().GoodHttp, IsEmpty());
}

class CheckRunLabTest : public CheckRunTest {
 protected:
  static void SetUpTestSuite() {
    LabOptions options;
    options.socks5 = 2;
    options.socks4 = 1;
    options.http = 1;
    options.refuse = 1;
    options.silent = 1;
    options.syndrop = 1;
    options.badshake = 1;
    options.slow = 1;
    options.slowMs = 50;
    options.maxSeconds = 300;
    lab = new Lab(options);
  }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  void SetUp() override {
    run.SetTestUrl(lab->SiteUrl());
    run.SetMarker(lab->Marker());
  }
  static std::string Line(const char* role, std::size_t index = 0) {
    return lab->Endpoint(role, index).HostPort();
  }

  static Lab* lab;
};
Lab* CheckRunLabTest::lab = nullptr;

TEST_F(CheckRunLabTest, EachModeTriesItsKindsInOrder) {
  struct Case {
    const char* name;
    CheckMode mode;
    const char* role;
    std::vector<std::string> suffixes;
  };
  const Case cases[] = {
      {"AllOnSocks5", CheckMode::ALL, "socks5", {" - socks5"}},
      {"AllOnSocks4", CheckMode::ALL, "socks4", {" - socks4"}},
      {"AllOnHttp", CheckMode::ALL, "http", {" - http"}},
      {"Socks45OnSocks5", CheckMode::SOCKS45, "socks5", {" - socks5"}},
      {"Socks45OnSocks4", CheckMode::SOCKS45, "socks4", {" - socks4"}},
      {"HttpOnSocks5", CheckMode::HTTP, "socks5", {}},
      {"Socks4OnSocks5", CheckMode::SOCKS4, "socks5", {}},
      {"Socks5OnHttp", CheckMode::SOCKS5, "http", {}},
      {"AllOnRefusing", CheckMode::ALL, "refuse", {}},
      {"AllOnBadHandshake", CheckMode::ALL, "badshake", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink caseSink;
    CheckRun caseRun(caseSink);
    caseRun.SetTestUrl(lab->SiteUrl());
    caseRun.SetMarker(lab->Marker());
    caseRun.SetMode(c.mode);
    const std::string line = Line(c.role);
    const RunProgress end = RunToEnd(caseRun, {line}, 1, 2000);
    EXPECT_TRUE(end.Ended);
    std::vector<std::string> expected;
    for (const auto& suffix : c.suffixes) expected.push_back(line + suffix);
    EXPECT_EQ(caseSink.Lines(), expected);
  }
}

TEST_F(CheckRunLabTest, EachKindConnectsThroughTheProxyUnderTest) {
  // Taken last first: the good proxy leaves a kept-alive connection to the
  // site; the dead proxy after it must not pass through that connection.
  run.SetMode(CheckMode::SOCKS5);
  const std::string dead = Line("refuse");
  const std::string good = Line("socks5");
  RunToEnd(run, {dead, good}, 1, 2000);
  EXPECT_THAT(sink.Lines(), ElementsAre(good + " - socks5"));
}

TEST_F(CheckRunLabTest, ModeAllFindsEveryGoodLineOfAMixedList) {
  run.SetMode(CheckMode::ALL);
  std::vector<std::string> lines = {Line("socks5", 0), Line("refuse"), Line("socks4"),
                                    Line("silent"), Line("http"), Line("syndrop"),
                                    Line("socks5", 1), Line("badshake")};
  const RunProgress end = RunToEnd(run, lines, 8, 1000);
  EXPECT_TRUE(end.Ended);
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodSocks5, testing::UnorderedElementsAre(Line("socks5", 0), Line("socks5", 1)));
  EXPECT_THAT(good.GoodSocks4, ElementsAre(Line("socks4")));
  EXPECT_THAT(good.GoodHttp, ElementsAre(Line("http")));
}

TEST_F(CheckRunLabTest, DeadProxiesCostBoundedTime) {
  // A silent proxy and one that drops SYNs each hold a worker for a bounded
  // time per kind: here three kinds of 500 ms, far below the system's own
  // two-minute connect limit.
  for (const char* role : {"silent", "syndrop"}) {
    SCOPED_TRACE(role);
    run.SetMode(CheckMode::ALL);
    const auto start = std::chrono::steady_clock::now();
    const RunProgress end = RunToEnd(run, {Line(role)}, 1, 500, std::chrono::seconds(20));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(end.Ended);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_THAT(sink.Lines(), IsEmpty());
  }
}

TEST_F(CheckRunLabTest, ATricklingProxyIsCutOffByTheFetchDeadline) {
  // Every byte arrives well within the timeout, so only the bound on the
  // whole fetch (three timeouts) ends it; at 50 ms a byte the page takes
  // about ten seconds.
  run.SetMode(CheckMode::SOCKS5);
  const auto start = std::chrono::steady_clock::now();
  const RunProgress end = RunToEnd(run, {Line("slow")}, 1, 400, std::chrono::seconds(20));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(end.Ended);
  EXPECT_LT(elapsed, milliseconds(4000));
  EXPECT_THAT(sink.Lines(), IsEmpty());
}

TEST_F(CheckRunLabTest, StopDuringASilentFetchReturnsAfterThatFetch) {
  run.SetMode(CheckMode::SOCKS5);
  run.Start({Line("silent"), Line("silent")}, 2, 1000);
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  run.Stop();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(run.Active());
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zentrelix::test
