// The check of one line and the check run, against fixture proxies of our
// own (scripted replies, counted requests) and the proxy lab.
#include "engine/run/checkrun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/run_helpers.h"
#include "engine/scripted_proxy.h"
#include "net/socket/sockapi.h"
#include "support/procview.h"
#include "support/scriptserver.h"
#include "support/suiteshared.h"
#include "support/wait.h"

namespace zentrelix::test {
namespace {

using std::chrono::milliseconds;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr char kMarker[] = "ZentrelixMarker-OK";
// Far beyond what a run here takes, and far below what the faults these
// tests look for would cost (the system's own two minutes per connect).
constexpr auto kRunLimit = std::chrono::seconds(60);

// A sink whose first result line fails: the worker that hands it over dies.
class FailingSink : public ResultSink {
 public:
  void ResultLine(const std::string&) override {
    FCalls.fetch_add(1);
    throw std::runtime_error("sink failure");
  }
  int Calls() const { return FCalls.load(); }

 private:
  std::atomic<int> FCalls{0};
};
const std::string kPage = std::string("<html>") + kMarker + "</html>";

class CheckRunTest : public testing::Test {
 protected:
  CheckRunTest() : run(sink) {
    config.Marker = kMarker;
    // The scripted proxies answer without fetching: any address will do.
    config.TestUrl = "http://127.0.0.1:9/page";
  }

  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run;
  RunConfig config;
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
  // Announces its close with the answer, but keeps the connection open a
  // while: an attempt sent into it would never reach the proxy.
  ScriptedReply busyClosingLate{503, kPage};
  busyClosingLate.holdMs = 10000;
  const Case cases[] = {
      {"GoodOnThirdOfThree", {busy, busy, ok}, 3, true, 3},
      {"EachAttemptReachesTheProxy", {busyClosingLate, ok}, 2, true, 2},
      {"GoodAtOnce", {ok}, 3, true, 1},
      {"NotGoodWithinTwo", {busy, busy, ok}, 2, false, 2},
      {"ZeroAttemptsMeansOne", {busy, ok}, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.replies);
    config.Mode = CheckMode::HTTP;
    config.Attempts = c.attempts;
    RunToEnd(run, config, {proxy.HostPort()}, 1, 2000);
    EXPECT_EQ(proxy.Requests(), c.fetches);
    EXPECT_EQ(run.Snapshot().GoodHttp.size(), c.good ? 1u : 0u);
  }
}

TEST_F(CheckRunTest, RecordTellsKindAttemptAndTimes) {
  // The answer's head comes after 300 ms and its body's last bytes 5 x 80 ms
  // later (the first perhaps at once): the first byte and the whole answer are
  // told apart.
  ScriptedReply slow{200, kPage};
  slow.delayMs = 300;
  slow.trickleBytes = 5;
  slow.trickleMs = 80;
  ScriptedProxy proxy({{503, kPage}, slow});
  config.Mode = CheckMode::HTTP;
  config.Attempts = 3;
  RunToEnd(run, config, {proxy.HostPort()}, 1, 5000);
  const std::vector<CheckRecord> records = sink.Records();
  ASSERT_EQ(records.size(), 1u);
  const CheckRecord& record = records[0];
  EXPECT_EQ(record.Line, proxy.HostPort());
  EXPECT_EQ(record.Kind, ProxyKind::HTTP);
  EXPECT_EQ(record.Attempt, 2);
  EXPECT_FALSE(record.Judged);
  EXPECT_GE(record.FirstByteMs, 250);
  EXPECT_GE(record.LatencyMs - record.FirstByteMs, 3 * 80);
  EXPECT_THAT(sink.Lines(), ElementsAre(proxy.HostPort() + " - http"));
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
  config.Mode = CheckMode::HTTP;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy({c.reply});
    RunToEnd(run, config, {proxy.HostPort()}, 1, 2000);
    EXPECT_EQ(proxy.Requests(), 1);
    EXPECT_EQ(run.Snapshot().GoodHttp.size(), c.good ? 1u : 0u);
  }
}

// On the plain-http road the proxy writes the judge's whole page itself.
// The scripted proxy plays the judge too: the run's own fetch of the judge
// (its first request) learns the operator's address, and the fetch through
// it gets the forged page. The echo came back, so the proxy is good, but
// its page is not believed.
TEST_F(CheckRunTest, ForgedJudgePageGivesAnUnknownLevelAndNoForgedExit) {
  struct Case {
    const char* name;
    std::string page;
    const char* exit;  // "" none
  };
  const Case cases[] = {
      {"AddressFieldIsAFormulaWithEscapes",
       "REMOTE_ADDR = =HYPERLINK(\"http://evil.invalid/\",\"x\")\x1b[31mRED\x1b]0;title\n", ""},
      {"JsonOriginIsNoAddress", R"({"origin":"127.0.0.2 elite","headers":{}})", ""},
      {"NulHidesTheOwnAddress",
       std::string("REMOTE_ADDR = 127.0.0.2\n") + '\0' + "\nHTTP_X_FORWARDED_FOR = 127.0.0.1\n",
       "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy({{200, "REMOTE_ADDR = 127.0.0.1\n"}, {200, c.page}});
    CollectingSink judged;
    CheckRun judgedRun(judged);
    RunConfig judgedConfig;
    judgedConfig.Mode = CheckMode::HTTP;
    judgedConfig.JudgeUrl = "http://" + proxy.HostPort() + "/";
    RunToEnd(judgedRun, judgedConfig, {proxy.HostPort()}, 1, 2000);
    EXPECT_EQ(proxy.Requests(), 2);
    const std::vector<CheckRecord> records = judged.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].Judged);
    EXPECT_EQ(records[0].ExitIp, c.exit);
    EXPECT_EQ(AnonymityName(records[0].Level), AnonymityName(Anonymity::Unknown));
  }
}

TEST_F(CheckRunTest, HttpKindSendsAnAbsoluteTargetAndKeepsTheLineUntrimmed) {
  ScriptedProxy proxy({{200, kPage}});
  config.Mode = CheckMode::HTTP;
  const std::string line = " 127.0.0.1 :" + std::to_string(proxy.Port());
  RunToEnd(run, config, {line}, 1, 2000);
  EXPECT_THAT(proxy.RequestLines(), ElementsAre("GET http://127.0.0.1:9/page HTTP/1.1"));
  EXPECT_THAT(run.Snapshot().GoodHttp, ElementsAre(line));
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - http"));
}

TEST_F(CheckRunTest, LinesAreTakenLastFirstAndEmptyLinesCountButAreNotChecked) {
  ScriptedProxy proxy({{200, kPage}});
  config.Mode = CheckMode::HTTP;
  const std::string first = proxy.HostPort();
  const std::string last = " " + proxy.HostPort();
  const RunProgress end = RunToEnd(run, config, {first, "", last}, 1, 2000);
  EXPECT_TRUE(end.Ended);
  EXPECT_EQ(end.Taken(), 3);
  EXPECT_EQ(end.Threads, 0);
  EXPECT_EQ(proxy.Requests(), 2);
  EXPECT_THAT(run.Snapshot().GoodHttp, ElementsAre(last, first));
}

TEST_F(CheckRunTest, ThreadsAreCappedByTheLineCount) {
  ScriptedProxy proxy({{200, kPage, 300}});
  config.Mode = CheckMode::HTTP;
  EXPECT_EQ(
      run.Start({proxy.HostPort(), proxy.HostPort(), proxy.HostPort()}, Sized(config, 10, 2000)),
      3);
  const RunProgress end = TickToEnd(run, std::chrono::seconds(20));
  EXPECT_TRUE(end.Ended);
  EXPECT_EQ(proxy.Requests(), 3);
  EXPECT_EQ(run.Snapshot().GoodHttp.size(), 3u);
}

TEST_F(CheckRunTest, ManyWorkersAllStartAndEveryLineIsChecked) {
  // Start returns with the first worker running; the others start beside
  // the caller, and the run may not end before the last of them is done.
  ScriptedProxy proxy({{200, kPage}});
  config.Mode = CheckMode::HTTP;
  const std::vector<std::string> lines(400, proxy.HostPort());
  EXPECT_EQ(run.Start(lines, Sized(config, 300, 20000)), 300);
  const RunProgress end = TickToEnd(run, std::chrono::seconds(60));
  EXPECT_TRUE(end.Ended);
  EXPECT_EQ(end.Taken(), 400);
  EXPECT_EQ(run.StartedWorkers(), 300);
  EXPECT_EQ(proxy.Requests(), 400);
  EXPECT_EQ(sink.Lines().size(), 400u);
}

TEST_F(CheckRunTest, StopWhileWorkersAreStillStartingEndsTheRun) {
  ScriptedProxy proxy({{200, kPage, 10000}});
  config.Mode = CheckMode::HTTP;
  const std::vector<std::string> lines(600, proxy.HostPort());
  ASSERT_EQ(run.Start(lines, Sized(config, 300, 20000)), 300);
  run.RequestStop();
  EXPECT_TRUE(WaitUntil([&] { return run.FinishStop(); })) << "workers still alive";
  EXPECT_FALSE(run.Active());
  EXPECT_EQ(run.LiveWorkers(), 0);
  EXPECT_GE(run.StartedWorkers(), 1);
  EXPECT_LE(run.StartedWorkers(), 300);
  EXPECT_THAT(sink.Lines(), IsEmpty());
  ScriptedProxy good({{200, kPage}});
  EXPECT_TRUE(RunToEnd(run, config, {good.HostPort(), good.HostPort()}, 2, 2000).Ended);
  EXPECT_EQ(good.Requests(), 2);
}

TEST_F(CheckRunTest, ZeroThreadsRunsUntilStop) {
  ScriptedProxy proxy({{200, kPage}});
  EXPECT_EQ(run.Start({proxy.HostPort()}, Sized(config, 0, 2000)), 0);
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

TEST_F(CheckRunTest, StopCutsTheFetchInFlightAndReturnsAtOnce) {
  // The proxy would answer good only after ten seconds, within the timeout:
  // Stop must not wait for it, and the cut fetch proves nothing.
  ScriptedProxy proxy({{200, kPage, 10000}});
  config.Mode = CheckMode::HTTP;
  const std::string line = proxy.HostPort();
  run.Start({line, line, line}, Sized(config, 1, 20000));
  ASSERT_TRUE(WaitUntil([&] { return proxy.Requests() == 1; }));
  run.RequestStop();
  EXPECT_TRUE(run.Stopping());
  EXPECT_FALSE(run.Running());
  EXPECT_TRUE(WaitUntil([&] { return run.FinishStop(); }))
      << "the worker is still waiting for its fetch";
  EXPECT_FALSE(run.Active());
  EXPECT_FALSE(run.Stopping());
  EXPECT_EQ(proxy.Requests(), 1) << "no further line is taken after Stop";
  EXPECT_THAT(sink.Lines(), IsEmpty());
  EXPECT_THAT(run.Snapshot().GoodHttp, IsEmpty());
  // A new run starts on a clean slate once the old one has ended.
  ScriptedProxy good({{200, kPage}});
  EXPECT_TRUE(RunToEnd(run, config, {good.HostPort()}, 1, 2000).Ended);
  EXPECT_THAT(sink.Lines(), ElementsAre(good.HostPort() + " - http"));
}

TEST_F(CheckRunTest, NoStartWhileTheWorkersOfAStopAreStillEnding) {
  ScriptedProxy proxy({{200, kPage, 10000}});
  config.Mode = CheckMode::HTTP;
  run.Start({proxy.HostPort()}, Sized(config, 1, 20000));
  ASSERT_TRUE(WaitUntil([&] { return proxy.Requests() == 1; }));
  run.RequestStop();
  // Whether or not the worker has ended yet, a Start before FinishStop
  // would overwrite what the ending worker may still read.
  EXPECT_EQ(run.Start({proxy.HostPort()}, Sized(config, 1, 2000)), 0);
  EXPECT_TRUE(run.Stopping());
  run.Stop();
  EXPECT_FALSE(run.Active());
}

TEST_F(CheckRunTest, ThreadsCountsOnlyTheWorkersStillAlive) {
  // The worker that checks the good line dies in the sink; the other one
  // stays in a slow fetch while lines are left, and only it is counted.
  ScriptedProxy good({{200, kPage}});
  ScriptedProxy slow({{200, "", 10000}});
  FailingSink failing;
  CheckRun dying(failing);
  RunConfig dyingConfig;
  dyingConfig.Mode = CheckMode::HTTP;
  dyingConfig.TestUrl = "http://127.0.0.1:9/page";
  dyingConfig.Marker = kMarker;
  ASSERT_EQ(dying.Start({slow.HostPort(), slow.HostPort(), slow.HostPort(), good.HostPort()},
                        Sized(dyingConfig, 2, 20000)),
            2);
  ASSERT_TRUE(WaitUntil([&] { return failing.Calls() == 1 && slow.Requests() == 1; }));
  RunProgress tick;
  EXPECT_TRUE(WaitUntil([&] {
    tick = dying.Tick();
    return tick.Threads == 1;
  })) << "Threads: "
      << tick.Threads;
  EXPECT_GE(tick.Cursor, 0) << "lines are still waiting";
  dying.Stop();
}

TEST_F(CheckRunTest, SettingsChangedDuringARunWaitForTheNextStart) {
  // Other settings are offered while the fetch is under way: the run goes
  // on with the ones it started with, and the next run takes the new ones.
  ScriptedProxy proxy({{200, kPage, 500}});
  config.Mode = CheckMode::HTTP;
  run.Start({proxy.HostPort()}, Sized(config, 1, 5000));
  ASSERT_TRUE(WaitUntil([&] { return proxy.Requests() == 1; }));
  config.Marker = "not on the page";
  config.TestUrl = "http://127.0.0.1:9/other";
  config.Attempts = 3;
  EXPECT_EQ(run.Start({proxy.HostPort()}, Sized(config, 1, 5000)), 0) << "a run is active";
  EXPECT_EQ(run.Config().Marker, kMarker);
  EXPECT_EQ(run.Config().Attempts, 1);
  EXPECT_TRUE(TickToEnd(run, std::chrono::seconds(20)).Ended);
  EXPECT_THAT(sink.Lines(), ElementsAre(proxy.HostPort() + " - http"));

  ScriptedProxy again({{200, kPage}});
  RunToEnd(run, config, {again.HostPort()}, 1, 2000);
  EXPECT_THAT(again.RequestLines(), testing::Each("GET http://127.0.0.1:9/other HTTP/1.1"));
  EXPECT_EQ(again.Requests(), 3) << "three attempts, none good with the new marker";
  EXPECT_THAT(run.Snapshot().GoodHttp, IsEmpty());
}

TEST_F(CheckRunTest, ALineWithAnEmptyHostIsNeverGoodAndMakesNoConnection) {
  // The test page itself answers good; a line without a host would have
  // fetched it directly, with no proxy in between.
  ScriptedProxy site({{200, kPage}});
  config.TestUrl = "http://" + site.HostPort() + "/page";
  config.Mode = CheckMode::ALL;
  const std::string port = std::to_string(site.Port());
  const RunProgress end =
      RunToEnd(run, config, {"   ", "\t", ":" + port, " \t:" + port, "  :9"}, 5, 2000);
  EXPECT_TRUE(end.Ended);
  EXPECT_EQ(end.Taken(), 5);
  EXPECT_EQ(site.Requests(), 0);
  EXPECT_THAT(sink.Lines(), IsEmpty());
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodHttp, IsEmpty());
  EXPECT_THAT(good.GoodSocks4, IsEmpty());
  EXPECT_THAT(good.GoodSocks5, IsEmpty());
}

TEST_F(CheckRunTest, AFetchCutShortFailsWhateverItRead) {
  // Each answer is 200 with the marker in its first bytes, but never ends:
  // the fetch's own deadline or a receive timeout cuts it.
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  ScriptedReply trickle{200, kPage};
  trickle.trickleBytes = 1000;
  trickle.trickleMs = 20;  // each byte well within the timeout
  ScriptedReply silentTail{200, kPage};
  silentTail.closeFramed = true;
  silentTail.holdMs = 10000;
  const Case cases[] = {{"TrickleUntilTheDeadline", trickle},
                        {"SilenceInsteadOfTheClose", silentTail}};
  config.Mode = CheckMode::HTTP;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy({c.reply});
    EXPECT_TRUE(RunToEnd(run, config, {proxy.HostPort()}, 1, 300).Ended);
    EXPECT_EQ(proxy.Requests(), 1);
    EXPECT_THAT(run.Snapshot().GoodHttp, IsEmpty());
  }
  // The same page that does end is good.
  ScriptedReply ends{200, kPage};
  ends.closeFramed = true;
  ScriptedProxy proxy({ends});
  RunToEnd(run, config, {proxy.HostPort()}, 1, 2000);
  EXPECT_EQ(run.Snapshot().GoodHttp.size(), 1u);
}

TEST_F(CheckRunTest, AProxyWhoseHeadIsHugeIsNeverGood) {
  // 200 header lines of 1,000 bytes: each line and their count well within
  // the check's caps, the head as a whole far beyond what a real answer
  // carries. The same page behind a head of ordinary size is good.
  const auto answer = [](int lines) {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPage.size()) + "\r\n";
    for (int i = 0; i < lines; ++i)
      head += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    return head + "\r\n" + kPage;
  };
  config.Mode = CheckMode::HTTP;
  for (const int lines : {200, 10}) {
    SCOPED_TRACE(lines);
    const std::string reply = answer(lines);
    ScriptServer proxy([&reply](ScriptPeer& peer) {
      if (peer.ReadHead().empty()) return;
      peer.Send(reply);
      peer.WaitClosed();
    });
    EXPECT_TRUE(RunToEnd(run, config, {proxy.HostPort()}, 1, 2000).Ended);
    EXPECT_GE(proxy.Accepted(), 1);
    EXPECT_EQ(run.Snapshot().GoodHttp.size(), lines == 10 ? 1u : 0u);
  }
}

TEST_F(CheckRunTest, StartClearsTheGoodListsOfTheRunBefore) {
  ScriptedProxy proxy({{200, kPage}});
  config.Mode = CheckMode::HTTP;
  RunToEnd(run, config, {proxy.HostPort()}, 1, 2000);
  ASSERT_EQ(run.Snapshot().GoodHttp.size(), 1u);
  ScriptedProxy dead({{503, ""}});
  RunToEnd(run, config, {dead.HostPort()}, 1, 2000);
  EXPECT_THAT(run.Snapshot().GoodHttp, IsEmpty());
}

// The result lines of a run of its own over one line, checked against the
// lab's site in one mode.
std::vector<std::string> RunOneLine(const Lab& lab, CheckMode mode, const std::string& line,
                                    int timeoutMs) {
  CollectingSink sink;
  CheckRun run(sink);
  RunConfig config;
  config.TestUrl = lab.SiteUrl();
  config.Marker = lab.Marker();
  config.Mode = mode;
  EXPECT_TRUE(RunToEnd(run, config, {line}, 1, timeoutMs).Ended);
  return sink.Lines();
}

std::vector<std::string> Suffixed(const std::string& line,
                                  const std::vector<std::string>& suffixes) {
  std::vector<std::string> lines;
  for (const std::string& suffix : suffixes) lines.push_back(line + suffix);
  return lines;
}

class CheckRunLabTest : public LabSuite<CheckRunLabTest, CheckRunTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    return std::make_unique<Lab>(LabOptions{.socks5 = 2,
                                            .socks5auth = 1,
                                            .socks4 = 1,
                                            .http = 1,
                                            .httpauth = 1,
                                            .refuse = 1,
                                            .silent = 1,
                                            .syndrop = 1,
                                            .badshake = 1,
                                            .slow = 1,
                                            .maxSeconds = 300,
                                            .slowMs = 50});
  }

 protected:
  void SetUp() override {
    config.TestUrl = TheLab().SiteUrl();
    config.Marker = TheLab().Marker();
  }
};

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
    const std::string line = Line(c.role);
    EXPECT_EQ(RunOneLine(TheLab(), c.mode, line, 2000), Suffixed(line, c.suffixes));
  }
}

TEST_F(CheckRunLabTest, EachKindConnectsThroughTheProxyUnderTest) {
  // Taken last first: the good proxy leaves a kept-alive connection to the
  // site; the dead proxy after it must not pass through that connection.
  config.Mode = CheckMode::SOCKS5;
  const std::string dead = Line("refuse");
  const std::string good = Line("socks5");
  RunToEnd(run, config, {dead, good}, 1, 2000);
  EXPECT_THAT(sink.Lines(), ElementsAre(good + " - socks5"));
}

TEST_F(CheckRunLabTest, ModeAllFindsEveryGoodLineOfAMixedList) {
  config.Mode = CheckMode::ALL;
  std::vector<std::string> lines = {Line("socks5", 0), Line("refuse"),  Line("socks4"),
                                    Line("silent"),    Line("http"),    Line("syndrop"),
                                    Line("socks5", 1), Line("badshake")};
  const RunProgress end = RunToEnd(run, config, lines, 8, 1000);
  EXPECT_TRUE(end.Ended);
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodSocks5, testing::UnorderedElementsAre(Line("socks5", 0), Line("socks5", 1)));
  EXPECT_THAT(good.GoodSocks4, ElementsAre(Line("socks4")));
  EXPECT_THAT(good.GoodHttp, ElementsAre(Line("http")));
}

TEST_F(CheckRunLabTest, OnOneProcessorSeatEveryWaitLeavesTheSeatToTheOthers) {
  // A worker that kept the seat through its wait on a silent proxy would
  // leave every other one in line for the whole timeout, to sit down only
  // after the longest wait, with the seats overdrawn.
  config.Mode = CheckMode::ALL;
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    for (const std::string& line :
         {Line("socks5", 0), Line("refuse"), Line("socks4"), Line("silent"), Line("http"),
          Line("syndrop"), Line("socks5", 1), Line("badshake")})
      lines.push_back(line);
  }
  run.SetProcessorSeats(1);
  const RunProgress end = RunToEnd(run, config, lines, static_cast<int>(lines.size()), 1000);
  EXPECT_TRUE(end.Ended);
  const GoodLists good = run.Snapshot();
  EXPECT_EQ(good.GoodSocks5.size(), 4u);
  EXPECT_EQ(good.GoodSocks4.size(), 2u);
  EXPECT_EQ(good.GoodHttp.size(), 2u);
  ASSERT_NE(run.Seats(), nullptr);
  EXPECT_EQ(run.Seats()->Overdrawn(), 0);
  EXPECT_EQ(run.Seats()->MostSeated(), 1);
  EXPECT_EQ(run.Seats()->Seated(), 0) << "every worker gave its seat back as it ended";
}

TEST_F(CheckRunLabTest, OnOneProcessorSeatLinesWithoutAWaitStillTakeTurns) {
  // A refused connect is over before its wait begins, so a worker checking
  // only such lines never gives its seat up on the way; without a turn
  // between lines the others would sit in line until they overdraw.
  config.Mode = CheckMode::SOCKS5;
  std::vector<std::string> lines;
  // Enough lines to outlast the 250 ms after which a thread in line takes
  // a seat all the same.
  for (int i = 0; i < 40000; ++i)
    lines.push_back("socks5://u" + std::to_string(i) + ":p@" + Line("refuse"));
  run.SetProcessorSeats(1);
  const RunProgress end = RunToEnd(run, config, lines, 4, 1000, kRunLimit);
  EXPECT_TRUE(end.Ended);
  ASSERT_NE(run.Seats(), nullptr);
  EXPECT_EQ(run.Seats()->Overdrawn(), 0);
  EXPECT_EQ(run.Seats()->Seated(), 0);
}

TEST_F(CheckRunLabTest, DeadProxiesCostBoundedTime) {
  // A silent proxy and one that drops SYNs each hold a worker for a bounded
  // time per kind: here three kinds of 500 ms. Without the bound the silent
  // one would hold it for good, and the other for the system's own two
  // minutes a connect, both far beyond the run's limit.
  for (const char* role : {"silent", "syndrop"}) {
    SCOPED_TRACE(role);
    config.Mode = CheckMode::ALL;
    const RunProgress end = RunToEnd(run, config, {Line(role)}, 1, 500, kRunLimit);
    EXPECT_TRUE(end.Ended) << "the run did not end by itself";
    EXPECT_THAT(sink.Lines(), IsEmpty());
  }
}

TEST_F(CheckRunLabTest, ATricklingProxyIsCutOffByTheFetchDeadline) {
  // Every byte arrives well within the timeout, so only the bound on the
  // whole fetch (three timeouts) ends it; at 50 ms a byte the page, marker
  // and all, would take about ten seconds and be found good.
  config.Mode = CheckMode::SOCKS5;
  const RunProgress end = RunToEnd(run, config, {Line("slow")}, 1, 400, kRunLimit);
  EXPECT_TRUE(end.Ended);
  EXPECT_THAT(sink.Lines(), IsEmpty());
}

TEST_F(CheckRunLabTest, EachFailureHasItsReason) {
  const Lab& lab = TheLab();
  const std::string refusePort = std::to_string(lab.Endpoint("refuse").port);
  const std::string wrong = lab.Options().authUser + ":not-" + lab.Options().authPass + "@";
  struct Case {
    const char* name;
    CheckMode mode;
    std::string line;
    std::string url;
    std::string marker;
    FailReason reason;
    int status;  // -1: any code above 0
  };
  const std::string site = lab.SiteUrl();
  const Case cases[] = {
      {"RefusingPort", CheckMode::SOCKS5, Line("refuse"), site, lab.Marker(), FailReason::Refused,
       0},
      {"DroppedSyns", CheckMode::SOCKS5, Line("syndrop"), site, lab.Marker(),
       FailReason::Unreachable, 0},
      {"SilentAfterConnect", CheckMode::SOCKS5, Line("silent"), site, lab.Marker(),
       FailReason::Timeout, 0},
      {"NotSocks", CheckMode::SOCKS5, Line("badshake"), site, lab.Marker(), FailReason::BadAnswer,
       0},
      {"Socks5AsksForCredentials", CheckMode::SOCKS5, Line("socks5auth"), site, lab.Marker(),
       FailReason::AuthRequired, 0},
      {"Socks5WrongCredentials", CheckMode::SOCKS5, wrong + Line("socks5auth"), site, lab.Marker(),
       FailReason::AuthFailed, 0},
      {"HttpAsksForCredentials", CheckMode::HTTP, Line("httpauth"), site, lab.Marker(),
       FailReason::AuthRequired, 407},
      {"HttpWrongCredentials", CheckMode::HTTP, wrong + Line("httpauth"), site, lab.Marker(),
       FailReason::AuthFailed, 407},
      {"Socks5CannotReachTheSite", CheckMode::SOCKS5, Line("socks5"),
       "http://127.0.0.1:" + refusePort + "/", lab.Marker(), FailReason::ProxyRefused, -1},
      {"ConnectRefused", CheckMode::HTTP, Line("http"), "https://127.0.0.1:" + refusePort + "/",
       lab.Marker(), FailReason::ProxyRefused, -1},
      {"MissingPage", CheckMode::SOCKS5, Line("socks5"), lab.SiteUrl(0, "/no-such-page"),
       lab.Marker(), FailReason::BadStatus, 404},
      {"PageWithoutTheMarker", CheckMode::SOCKS5, Line("socks5"), site, "not on the page",
       FailReason::NoMarker, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink failures;
    CheckRun single(failures);
    RunConfig one;
    one.Mode = c.mode;
    one.TestUrl = c.url;
    one.Marker = c.marker;
    ASSERT_TRUE(RunToEnd(single, one, {c.line}, 1, 500, kRunLimit).Ended);
    const std::vector<CheckRecord> records = failures.NotGood();
    ASSERT_EQ(records.size(), 1u);
    const CheckRecord& record = records[0];
    EXPECT_FALSE(record.Good());
    EXPECT_EQ(FailReasonName(record.Reason), FailReasonName(c.reason)) << record.Error;
    if (c.status >= 0) {
      EXPECT_EQ(record.Status, c.status) << record.Error;
    } else {
      EXPECT_GT(record.Status, 0) << record.Error;
    }
    EXPECT_EQ(record.Line, c.line);
    EXPECT_EQ(record.Attempt, 1);
    EXPECT_EQ(record.Error.find(lab.Options().authPass), std::string::npos) << record.Error;
    EXPECT_THAT(failures.Lines(), IsEmpty());
  }
}

TEST_F(CheckRunTest, AProxyThatClosesAtOnceIsClosedAndABadLineIsNeverTried) {
  ScriptServer closing([](ScriptPeer&) {});
  config.Mode = CheckMode::HTTP;
  RunToEnd(run, config, {closing.HostPort(), ":8080", "   "}, 1, 2000);
  const std::vector<CheckRecord> records = sink.NotGood();
  ASSERT_EQ(records.size(), 2u) << "a blank line is no line";
  EXPECT_EQ(records[0].Line, ":8080");
  EXPECT_EQ(FailReasonName(records[0].Reason), "bad-line");
  EXPECT_EQ(records[0].Attempt, 0);
  EXPECT_EQ(records[1].Line, closing.HostPort());
  EXPECT_EQ(FailReasonName(records[1].Reason), "closed") << records[1].Error;
}

TEST_F(CheckRunTest, KindsLeftWhenTheRunStopsSayStopped) {
  SilentServer silent;
  config.Mode = CheckMode::ALL;
  run.Start({silent.HostPort()}, Sized(config, 1, 600000));
  ASSERT_TRUE(WaitUntil([&] { return silent.Spoken() == 1; }));
  run.RequestStop();
  EXPECT_TRUE(WaitUntil([&] { return run.FinishStop(); }));
  std::vector<std::string> kinds;
  for (const CheckRecord& record : sink.NotGood()) {
    EXPECT_EQ(FailReasonName(record.Reason), "stopped");
    kinds.emplace_back(KindName(record.Kind));
  }
  EXPECT_THAT(kinds, ElementsAre("socks5", "socks4", "http"));
}

// A connect to the proxy that failed (after the line's attempts) would fail
// alike in every other kind: they get its verdict untried, attempt 0.
TEST_F(CheckRunLabTest, ADeadHostIsTriedInOneKindAndEveryKindGetsItsReason) {
  struct Case {
    const char* name;
    CheckMode mode;
    const char* role;
    int attempts;
    bool retry;
    FailReason reason;
    std::vector<int> attempt;  // of each kind's record, in the mode's order
  };
  const Case cases[] = {
      {"RefusingInAll", CheckMode::ALL, "refuse", 1, false, FailReason::Refused, {1, 0, 0}},
      {"RefusingInSocks45", CheckMode::SOCKS45, "refuse", 1, false, FailReason::Refused, {1, 0}},
      {"DroppedSynsTwiceInAll",
       CheckMode::ALL,
       "syndrop",
       2,
       false,
       FailReason::Unreachable,
       {2, 0, 0}},
      {"DroppedSynsInSocks45",
       CheckMode::SOCKS45,
       "syndrop",
       1,
       false,
       FailReason::Unreachable,
       {1, 0}},
      {"RetryDeadHosts", CheckMode::ALL, "refuse", 2, true, FailReason::Refused, {2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink caseSink;
    CheckRun caseRun(caseSink);
    config.Mode = c.mode;
    config.Attempts = c.attempts;
    config.RetryDeadHosts = c.retry;
    const RunProgress end = RunToEnd(caseRun, config, {Line(c.role)}, 1, 300, kRunLimit);
    EXPECT_TRUE(end.Ended);
    std::vector<int> attempts;
    std::vector<std::string> kinds;
    for (const CheckRecord& record : caseSink.NotGood()) {
      EXPECT_EQ(FailReasonName(record.Reason), FailReasonName(c.reason)) << record.Error;
      EXPECT_FALSE(record.Error.empty());
      EXPECT_EQ(record.EntryIp, "127.0.0.1");
      attempts.push_back(record.Attempt);
      kinds.emplace_back(KindName(record.Kind));
    }
    EXPECT_EQ(attempts, c.attempt);
    const auto modeKinds = c.mode == CheckMode::ALL
                               ? std::vector<std::string>{"socks5", "socks4", "http"}
                               : std::vector<std::string>{"socks5", "socks4"};
    EXPECT_EQ(kinds, modeKinds);
  }
}

TEST_F(CheckRunTest, AHostThatTookTheConnectionIsTriedInEveryKind) {
  // Silence to a SOCKS5 greeting says nothing of how it answers an HTTP
  // request.
  SilentServer silent;
  config.Mode = CheckMode::ALL;
  const RunProgress end = RunToEnd(run, config, {silent.HostPort()}, 1, 300, kRunLimit);
  EXPECT_TRUE(end.Ended);
  EXPECT_TRUE(WaitUntil([&] { return silent.Spoken() == 3; })) << silent.Spoken();
  std::vector<int> attempts;
  for (const CheckRecord& record : sink.NotGood()) {
    EXPECT_EQ(FailReasonName(record.Reason), "timeout") << record.Error;
    attempts.push_back(record.Attempt);
  }
  EXPECT_THAT(attempts, ElementsAre(1, 1, 1));
}

// A machine starved of processor time, played through the run's clock:
// while reads are left, each read finds the worker has waited another
// second for a processor. A fetch reads it before it begins and after it
// failed, so two reads starve one fetch.
std::atomic<std::int64_t> gPlayedWaitNs{0};
std::atomic<int> gStarvedReads{0};

std::int64_t PlayedProcessorWait() {
  if (gStarvedReads.fetch_sub(1) > 0) gPlayedWaitNs.fetch_add(1'000'000'000);
  return gPlayedWaitNs.load();
}

TEST_F(CheckRunTest, ATimeoutSpentWaitingForAProcessorIsMadeAgain) {
  // The proxy is silent on its first connection and answers the next at
  // once: a verdict on the first would write a good proxy off because the
  // checker did not get the processor in time.
  struct Case {
    const char* name;
    int starvedReads;
    bool good;
    int connections;
    int ourSide;
  };
  const Case cases[] = {
      {"StarvedFirstFetch", 2, true, 2, 1},
      {"NoStarvation", 0, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink records;
    CheckRun starved(records);
    ScriptServer proxy([](ScriptPeer& peer) {
      if (peer.ReadHead().empty()) return;
      if (peer.Index() == 0) {
        peer.WaitClosed();
        return;
      }
      peer.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPage.size()) +
                "\r\nConnection: close\r\n\r\n" + kPage);
      peer.WaitClosed();
    });
    gStarvedReads.store(c.starvedReads);
    starved.SetProcessorWaitClock(&PlayedProcessorWait);
    config.Mode = CheckMode::HTTP;
    const RunProgress end = RunToEnd(starved, config, {proxy.HostPort()}, 1, 300, kRunLimit);
    EXPECT_TRUE(end.Ended);
    EXPECT_EQ(proxy.Accepted(), c.connections);
    EXPECT_EQ(end.OurSideFailures, c.ourSide);
    if (c.good) {
      EXPECT_THAT(records.Lines(), ElementsAre(proxy.HostPort() + " - http"));
      ASSERT_EQ(records.Records().size(), 1U);
      EXPECT_EQ(records.Records()[0].Attempt, 1) << "a fetch made again for our sake is no attempt";
    } else {
      ASSERT_EQ(records.NotGood().size(), 1U);
      EXPECT_EQ(FailReasonName(records.NotGood()[0].Reason), "timeout");
    }
  }
}

TEST_F(CheckRunTest, AMachineThatStaysStarvedStillEndsTheKind) {
  // However long the starvation lasts, a silent proxy gets its timeout
  // verdict after a bounded number of fetches made again.
  SilentServer silent;
  gStarvedReads.store(1'000'000);
  run.SetProcessorWaitClock(&PlayedProcessorWait);
  config.Mode = CheckMode::HTTP;
  const RunProgress end = RunToEnd(run, config, {silent.HostPort()}, 1, 100, kRunLimit);
  gStarvedReads.store(0);
  EXPECT_TRUE(end.Ended);
  EXPECT_EQ(end.OurSideFailures, 8);
  EXPECT_TRUE(WaitUntil([&] { return silent.Spoken() == 9; })) << silent.Spoken();
  ASSERT_EQ(sink.NotGood().size(), 1U);
  EXPECT_EQ(FailReasonName(sink.NotGood()[0].Reason), "timeout");
  EXPECT_EQ(sink.NotGood()[0].Attempt, 1);
}

// A test site that can be taken away (its port then refuses) and brought
// back on the same port, as a site or a link that goes down for a while.
class SwitchableSite {
 public:
  SwitchableSite() {
    Listen(0);
    FThread = std::thread([this] { Serve(); });
  }
  ~SwitchableSite() {
    FEnding.store(true);
    TakeAway();
    FThread.join();
  }
  SwitchableSite(const SwitchableSite&) = delete;
  SwitchableSite& operator=(const SwitchableSite&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }
  // Connections taken, the run's probes of our reach among them.
  int Accepted() const { return FAccepted.load(); }
  void TakeAway() {
    const std::lock_guard<std::mutex> lock(FLock);
    if (FListen < 0) return;
    // Shut first: the serving thread's poll keeps a closed listener
    // listening for a moment, and a port brought back at once would be
    // taken.
    ::shutdown(FListen, SHUT_RDWR);
    ::close(std::exchange(FListen, -1));
  }
  void BringBack() { Listen(FPort); }

 private:
  void Listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0)
      throw std::runtime_error("the switchable site cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::lock_guard<std::mutex> lock(FLock);
    FPort = ntohs(address.sin_port);
    FListen = fd;
  }
  // Answers each request with the marker page, one connection at a time:
  // the proxies' fetches are short.
  void Serve() {
    while (!FEnding.load()) {
      int listen = -1;
      {
        const std::lock_guard<std::mutex> lock(FLock);
        listen = FListen;
      }
      if (listen < 0) {
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      pollfd ready{listen, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int peer = ::accept4(listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      FAccepted.fetch_add(1);
      timeval wait{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPage.size()) +
          "\r\nConnection: close\r\n\r\n" + kPage;
      ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }

  std::mutex FLock;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::atomic<int> FAccepted{0};
  std::atomic<bool> FEnding{false};
  std::thread FThread;
};

// The test site goes away in the middle of a run: the run pauses, the lines
// that failed meanwhile are checked again once it is back, and no good
// proxy is written off.
TEST_F(CheckRunLabTest, AnOutageOnOurSidePausesTheRunAndLosesNoGoodProxy) {
  SwitchableSite site;
  config.TestUrl = site.Url();
  config.Marker = kMarker;
  config.Mode = CheckMode::SOCKS5;
  constexpr int kGood = 30;
  std::vector<std::string> lines;
  for (int i = 0; i < kGood; ++i) {
    lines.push_back(Line("socks5", static_cast<std::size_t>(i % 2)));
    lines.push_back(Line("silent"));  // 300 ms each: the run lasts a few seconds
  }
  run.Start(lines, Sized(config, 2, 300));
  ASSERT_TRUE(WaitUntil([&] { return run.Snapshot().GoodSocks5.size() >= 4; }));
  site.TakeAway();
  // Lost once a probe finds the site gone; nothing is taken meanwhile.
  bool lost = false;
  ASSERT_TRUE(WaitUntil([&] { return (lost = run.Tick().OwnReachLost); }, milliseconds(15'000)));
  const std::size_t goodWhileLost = run.Snapshot().GoodSocks5.size();
  site.BringBack();
  const RunProgress end = TickToEnd(run, kRunLimit);
  EXPECT_TRUE(end.Ended);
  EXPECT_TRUE(lost);
  EXPECT_LT(goodWhileLost, static_cast<std::size_t>(kGood)) << "the outage came too late";
  EXPECT_EQ(run.Snapshot().GoodSocks5.size(), static_cast<std::size_t>(kGood));
  // Every not-good verdict handed over is a silent proxy's own.
  std::size_t silentVerdicts = 0;
  for (const CheckRecord& record : sink.NotGood()) {
    EXPECT_EQ(record.Line, Line("silent")) << FailReasonName(record.Reason);
    EXPECT_EQ(FailReasonName(record.Reason), "timeout") << record.Error;
    ++silentVerdicts;
  }
  EXPECT_EQ(silentVerdicts, static_cast<std::size_t>(kGood));
  EXPECT_GE(end.Outages, 1);
  EXPECT_GT(end.Rechecked, 0);
}

// A proxy of every kind on one port that answers each fetch with the page
// itself. Its first HTTP fetch takes `site` away and fails as a proxy whose
// way to the site is gone: an outage that begins between the kinds of one
// line, after its SOCKS kinds were good.
class OutageBetweenKindsProxy {
 public:
  explicit OutageBetweenKindsProxy(SwitchableSite& site)
      : FSite(site), FServer([this](ScriptPeer& peer) { Serve(peer); }) {}

  std::string HostPort() const { return FServer.HostPort(); }
  int HttpFetches() const { return FHttpFetches.load(); }

 private:
  void Serve(ScriptPeer& peer) {
    const std::string first = peer.Read(1);
    if (first == "\x05") {
      // Greeting, then a CONNECT to an IPv4 address.
      const std::string methods = peer.Read(1);
      if (methods.size() != 1) return;
      peer.Read(static_cast<unsigned char>(methods[0]));
      peer.Send(std::string("\x05\x00", 2));
      if (peer.Read(10).size() != 10) return;
      peer.Send(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      // The run's first probe of our reach has come before the outage.
      if (!WaitUntil([this] { return FSite.Accepted() >= 1; })) return;
    } else if (first == "\x04") {
      if (peer.Read(7).size() != 7 || peer.ReadUntil(std::string_view("\0", 1)).empty()) return;
      peer.Send(std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
    } else if (FHttpFetches.fetch_add(1) == 0) {
      peer.ReadHead();
      FSite.TakeAway();
      peer.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    peer.ReadHead();
    peer.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPage.size()) +
              "\r\nConnection: close\r\n\r\n" + kPage);
  }

  SwitchableSite& FSite;
  std::atomic<int> FHttpFetches{0};
  ScriptServer FServer;
};

// A kind that failed in an outage is checked again once our side is back,
// even when the line's other kinds were good before it began; the kinds
// already good are not given twice.
TEST_F(CheckRunTest, AKindThatFailedInAnOutageIsCheckedAgainBesideGoodKinds) {
  SwitchableSite site;
  OutageBetweenKindsProxy proxy(site);
  config.TestUrl = site.Url();
  config.Mode = CheckMode::ALL;
  const std::string line = proxy.HostPort();
  run.Start({line}, Sized(config, 1, 2000));
  RunProgress end;
  ASSERT_TRUE(WaitUntil(
      [&] {
        end = run.Tick();
        return end.OwnReachLost || end.Ended;
      },
      milliseconds(15'000)));
  const bool lost = end.OwnReachLost;
  site.BringBack();
  if (!end.Ended) end = TickToEnd(run, kRunLimit);
  EXPECT_TRUE(end.Ended);
  EXPECT_TRUE(lost) << "the failed kind was not held for a probe";
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - socks5", line + " - socks4", line + " - http"));
  for (const CheckRecord& record : sink.NotGood())
    ADD_FAILURE() << "written off: " << FailReasonName(record.Reason) << " " << record.Error;
  EXPECT_EQ(proxy.HttpFetches(), 2);
  EXPECT_EQ(end.Rechecked, 1);
}

TEST_F(CheckRunLabTest, StopCutsSilentAndSynDroppingFetchesAlike) {
  // A wait for an answer and a connect that is never answered are both cut
  // once the fetches are in them: the workers end long before the timeout
  // of ten minutes.
  SilentServer silent;
  const std::uint16_t syndrop = TheLab().Endpoint("syndrop").port;
  config.Mode = CheckMode::SOCKS5;
  run.Start({silent.HostPort(), Line("syndrop"), silent.HostPort(), Line("syndrop")},
            Sized(config, 4, 600000));
  ASSERT_TRUE(WaitUntil([&] { return silent.Spoken() == 2 && OwnConnectsInFlight(syndrop) == 2; }))
      << "greetings: " << silent.Spoken() << ", connects: " << OwnConnectsInFlight(syndrop);
  run.RequestStop();
  EXPECT_TRUE(WaitUntil([&] { return run.FinishStop(); }));
  EXPECT_FALSE(run.Active());
  EXPECT_THAT(sink.Lines(), IsEmpty());
}

TEST_F(CheckRunLabTest, ATimeoutBelowOneStillBoundsTheConnect) {
  // 0 and -1 meant "no limit" to the socket layer: a dropped SYN then held
  // the worker, and Stop, for the system's two minutes.
  for (int timeoutMs : {0, -1}) {
    SCOPED_TRACE(timeoutMs);
    config.Mode = CheckMode::ALL;
    const RunProgress end = RunToEnd(run, config, {Line("syndrop")}, 1, timeoutMs, kRunLimit);
    EXPECT_TRUE(end.Ended);
    EXPECT_THAT(sink.Lines(), IsEmpty());
  }
}

// Proxies listening on ::1, written as [::1]:port lines.
class CheckRunIPv6LabTest : public LabSuite<CheckRunIPv6LabTest, CheckRunTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    return std::make_unique<Lab>(
        LabOptions{.socks5 = 1, .socks5auth = 1, .http = 1, .bindIps = {"::1"}, .maxSeconds = 300});
  }

 protected:
  void SetUp() override {
    config.TestUrl = TheLab().SiteUrl();
    config.Marker = TheLab().Marker();
  }
};

TEST_F(CheckRunIPv6LabTest, BracketedLinesReachProxiesOnIPv6) {
  const LabEndpoint& auth = TheLab().Endpoint("socks5auth");
  const std::string credentials = TheLab().Options().authUser + ":" + TheLab().Options().authPass;
  struct Case {
    const char* name;
    CheckMode mode;
    std::string line;
    std::vector<std::string> suffixes;
  };
  const Case cases[] = {
      {"Socks5", CheckMode::SOCKS5, Line("socks5"), {" - socks5"}},
      {"Http", CheckMode::HTTP, Line("http"), {" - http"}},
      {"AtFormWithCredentials",
       CheckMode::SOCKS5,
       credentials + "@" + auth.HostPort(),
       {" - socks5"}},
      {"FourFieldsWithCredentials",
       CheckMode::SOCKS5,
       auth.HostPort() + ":" + credentials,
       {" - socks5"}},
      {"UrlNamesTheKind",
       CheckMode::ALL,
       "socks5://" + credentials + "@" + auth.HostPort(),
       {" - socks5"}},
      {"WithoutCredentials", CheckMode::SOCKS5, auth.HostPort(), {}},
      {"BareAddressRefused",
       CheckMode::ALL,
       "::1:" + std::to_string(TheLab().Endpoint("socks5").port),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunOneLine(TheLab(), c.mode, c.line, 3000), Suffixed(c.line, c.suffixes));
  }
}

}  // namespace
}  // namespace zentrelix::test
