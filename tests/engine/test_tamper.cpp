// What the run learns before its first line, by fetching without a proxy:
// which judges answer, and with the integrity check the page every proxy
// must bring back unchanged. The scripted proxies answer every request
// themselves, so one of them can play the site fetched directly as well as
// the proxy that changes the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/checkrun.h"
#include "engine/run_helpers.h"
#include "engine/scripted_proxy.h"
#include "net/socket/sockapi.h"
#include "support/lab.h"
#include "support/loopback.h"
#include "support/suiteshared.h"

namespace zentrelix::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr char kMarker[] = "ZentrelixMarker-OK";
const std::string kPage =
    std::string("<html><body><p>") + kMarker + "</p><p>version 2</p></body></html>\n";
constexpr auto kRunLimit = std::chrono::seconds(60);

class ProbeBeforeTheRunTest : public testing::Test {
 protected:
  ProbeBeforeTheRunTest() : run(sink) {
    config.Marker = kMarker;
    config.Mode = CheckMode::HTTP;
  }

  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run;
  RunConfig config;
};

// The first request is the run's own fetch of the page; the second comes
// through the proxy, which answers it as each kind of proxy would.
TEST_F(ProbeBeforeTheRunTest, IntegrityComparesEveryPageWithTheOneFetchedDirectly) {
  std::string injected = kPage;
  injected.insert(injected.find("</body>"), "<script src=\"http://ads.invalid/x.js\"></script>");
  struct Case {
    const char* name;
    std::string throughProxy;
    FailReason reason;  // None: good
  };
  const Case cases[] = {
      {"SamePage", kPage, FailReason::None},
      {"ScriptInjected", injected, FailReason::Tampered},
      {"StaleCachedPageWithTheMarker",
       std::string("<html><body><p>") + kMarker + "</p><p>version 1</p></body></html>\n",
       FailReason::Tampered},
      {"NoMarkerAtAll", "<html>blocked</html>", FailReason::NoMarker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink caseSink;
    CheckRun caseRun(caseSink);
    ScriptedProxy proxy({{200, kPage}, {200, c.throughProxy}});
    RunConfig caseConfig = config;
    caseConfig.TestUrl = "http://" + proxy.HostPort() + "/page";
    caseConfig.Integrity = true;
    ASSERT_TRUE(RunToEnd(caseRun, caseConfig, {proxy.HostPort()}, 1, 2000, kRunLimit).Ended);
    EXPECT_EQ(proxy.Requests(), 2);
    if (c.reason == FailReason::None) {
      EXPECT_EQ(caseSink.Records().size(), 1u);
      EXPECT_THAT(caseSink.NotGood(), IsEmpty());
      continue;
    }
    EXPECT_THAT(caseSink.Records(), IsEmpty());
    ASSERT_EQ(caseSink.NotGood().size(), 1u);
    EXPECT_EQ(FailReasonName(caseSink.NotGood()[0].Reason), FailReasonName(c.reason));
  }
}

// Without the integrity check a changed page that keeps the marker passes,
// as it always has.
TEST_F(ProbeBeforeTheRunTest, WithoutIntegrityNothingIsFetchedDirectly) {
  ScriptedProxy proxy({{200, kPage + "<script>x()</script>"}});
  config.TestUrl = "http://" + proxy.HostPort() + "/page";
  ASSERT_TRUE(RunToEnd(run, config, {proxy.HostPort()}, 1, 2000, kRunLimit).Ended);
  EXPECT_EQ(proxy.Requests(), 1);
  EXPECT_EQ(sink.Records().size(), 1u);
}

TEST_F(ProbeBeforeTheRunTest, IntegrityWithoutADirectPageRefusesTheRun) {
  ScriptedProxy site({{404, "gone"}});
  config.TestUrl = "http://" + site.HostPort() + "/page";
  config.Integrity = true;
  config.Attempts = 2;
  const RunProgress progress =
      RunToEnd(run, config, {"127.0.0.1:1", site.HostPort()}, 2, 2000, kRunLimit);
  ASSERT_TRUE(progress.Ended);
  EXPECT_EQ(progress.Taken(), 0);
  // Both attempts went to the page, none to a proxy.
  EXPECT_EQ(site.Requests(), 2);
  const ProbeFindings findings = run.Findings();
  EXPECT_TRUE(findings.Known);
  EXPECT_THAT(findings.Refusal, testing::HasSubstr("no page without a proxy"));
  EXPECT_THAT(sink.Records(), IsEmpty());
  EXPECT_THAT(sink.NotGood(), IsEmpty());
}

// A judge that refuses the connection, one that answers 200 with no echo,
// and a live one: the run goes on with the live one alone and names the
// others without their credentials.
TEST_F(ProbeBeforeTheRunTest, JudgesThatDoNotAnswerAreLeftOutAndTheRunUsesTheRest) {
  ClosedPort closed;
  ScriptedProxy notAJudge({{200, "<html>hello</html>"}});
  ScriptedProxy judge({{200, "REMOTE_ADDR = 127.0.0.1\n"}});
  const std::string dead = "http://user:secret@" + closed.HostPort() + "/";
  const std::string mute = "http://" + notAJudge.HostPort() + "/";
  config.JudgeUrl = dead + " " + mute + "  http://" + judge.HostPort() + "/";
  ASSERT_TRUE(RunToEnd(run, config, {judge.HostPort()}, 1, 2000, kRunLimit).Ended);
  const ProbeFindings findings = run.Findings();
  EXPECT_EQ(findings.Refusal, "");
  EXPECT_THAT(findings.DroppedJudges, ElementsAre("http://" + closed.HostPort() + "/", mute));
  // The live judge's direct fetch, then the check through it as a proxy.
  EXPECT_EQ(judge.Requests(), 2);
  EXPECT_EQ(notAJudge.Requests(), 1);
  ASSERT_EQ(sink.Records().size(), 1u);
  EXPECT_TRUE(sink.Records()[0].Judged);
  EXPECT_EQ(sink.Records()[0].ExitIp, "127.0.0.1");
}

TEST_F(ProbeBeforeTheRunTest, NoJudgeLeftRefusesTheRunBeforeAnyLine) {
  ClosedPort first;
  ClosedPort second;
  ScriptedProxy proxy({{200, "REMOTE_ADDR = 127.0.0.1\n"}});
  config.JudgeUrl = "http://" + first.HostPort() + "/ http://" + second.HostPort() + "/json";
  const RunProgress progress =
      RunToEnd(run, config, {proxy.HostPort(), proxy.HostPort()}, 2, 2000, kRunLimit);
  ASSERT_TRUE(progress.Ended);
  EXPECT_EQ(progress.Taken(), 0);
  EXPECT_EQ(proxy.Requests(), 0);
  const ProbeFindings findings = run.Findings();
  EXPECT_THAT(findings.Refusal, testing::HasSubstr("none of the judges answered"));
  EXPECT_EQ(findings.DroppedJudges.size(), 2u);
  EXPECT_THAT(sink.Records(), IsEmpty());
  EXPECT_THAT(sink.NotGood(), IsEmpty());
}

// Two live judges behind an honest proxy of the lab: the fetches go to
// both.
class JudgeSpreadTest : public LabSuite<JudgeSpreadTest, ProbeBeforeTheRunTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    return std::make_unique<Lab>(LabOptions{.http = 1, .maxSeconds = 300});
  }
};

TEST_F(JudgeSpreadTest, TheFetchesSpreadOverTheLiveJudges) {
  ScriptedProxy one({{200, "REMOTE_ADDR = 127.0.0.1\n"}});
  ScriptedProxy two({{200, "REMOTE_ADDR = 127.0.0.1\n"}});
  config.JudgeUrl = "http://" + one.HostPort() + "/ http://" + two.HostPort() + "/";
  const std::vector<std::string> lines(6, Line("http"));
  ASSERT_TRUE(RunToEnd(run, config, lines, 2, 2000, kRunLimit).Ended);
  EXPECT_EQ(sink.Records().size(), 6u);
  // One direct fetch each, then three of the six checks each.
  EXPECT_EQ(one.Requests(), 4);
  EXPECT_EQ(two.Requests(), 4);
}

}  // namespace
}  // namespace zentrelix::test
