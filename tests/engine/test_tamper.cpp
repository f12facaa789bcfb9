// What the run learns before its first line, by fetching without a proxy:
// which judges answer, and with the integrity check the page every proxy
// must bring back unchanged. The scripted proxies answer every request
// themselves, so one of them can play the site fetched directly as well as
// the proxy that changes the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/run/checkrun.h"
#include "engine/run_helpers.h"
#include "engine/scripted_proxy.h"
#include "judge/judgeserver.h"
#include "net/http/judgecheck.h"
#include "net/socket/sockapi.h"
#include "support/lab.h"
#include "support/loopback.h"
#include "support/scriptserver.h"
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

// The whole answer to a GET of `target` ("http://ip:port/path"), fetched
// over a plain socket; "" when it could not be had.
std::string FetchRaw(const std::string& target) {
  const std::size_t hostFrom = target.find("://") + 3;
  const std::size_t pathAt = target.find('/', hostFrom);
  const std::string authority = target.substr(hostFrom, pathAt - hostFrom);
  const std::size_t colon = authority.rfind(':');
  Fd upstream;
  if (ConnectTcp(authority.substr(0, colon),
                 static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))), 5000,
                 upstream) != ConnectResult::Connected)
    return {};
  if (!SendAll(upstream.Get(), "GET " + target.substr(pathAt) + " HTTP/1.1\r\nHost: " + authority +
                                   "\r\nConnection: close\r\n\r\n"))
    return {};
  std::string answer;
  RecvToClose(upstream.Get(), answer);
  return answer;
}

// An HTTP proxy that fetches each page it is asked for and adds a script to
// it, its length set right, as the injecting proxies of public lists do.
class InjectingProxy {
 public:
  InjectingProxy() : FServer([](ScriptPeer& peer) { Relay(peer); }) {}
  std::string HostPort() const { return FServer.HostPort(); }

 private:
  static void Relay(ScriptPeer& peer) {
    const std::string head = peer.ReadHead();
    const std::size_t from = head.find(' ') + 1;
    const std::string answer = FetchRaw(head.substr(from, head.find(' ', from) - from));
    const std::size_t bodyAt = answer.find("\r\n\r\n");
    if (bodyAt == std::string::npos) return;
    std::string body = answer.substr(bodyAt + 4);
    const std::size_t end = body.rfind("</");
    body.insert(end == std::string::npos ? body.size() : end,
                "<script src=\"http://ads.invalid/x.js\"></script>");
    std::string out;
    std::size_t at = 0;
    while (at < bodyAt) {
      const std::size_t eol = std::min(answer.find("\r\n", at), bodyAt);
      const std::string line = answer.substr(at, eol - at);
      out += line.rfind("Content-Length:", 0) == 0
                 ? "Content-Length: " + std::to_string(body.size())
                 : line;
      out += "\r\n";
      at = eol + 2;
    }
    peer.Send(out + "\r\n" + body);
    peer.Close();
  }

  ScriptServer FServer;
};

// An HTTP proxy that answers every request with one answer it keeps, as a
// proxy with a stale cache does: headers and all.
class ReplayingProxy {
 public:
  explicit ReplayingProxy(std::string answer)
      : FAnswer(std::move(answer)), FServer([this](ScriptPeer& peer) {
          if (peer.ReadHead().empty()) return;
          peer.Send(FAnswer);
          peer.Close();
        }) {}
  std::string HostPort() const { return FServer.HostPort(); }

 private:
  const std::string FAnswer;
  ScriptServer FServer;
};

// Our own judge, honest proxies of the lab, and the two kinds of proxy
// that change what they carry.
class OwnJudgeTest : public LabSuite<OwnJudgeTest, ProbeBeforeTheRunTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    return std::make_unique<Lab>(LabOptions{.socks5 = 1, .http = 1, .maxSeconds = 300});
  }

 protected:
  void SetUp() override {
    TJudgeServerOptions options;
    options.Port = "0";
    judge = std::make_unique<TJudgeServer>(options);
    ASSERT_TRUE(judge->Start()) << judge->ErrorText();
    base = "http://127.0.0.1:" + std::to_string(judge->LocalPort());
  }

  // The not-good reasons of a run over `lines`, by line.
  std::vector<std::string> Reasons() const {
    std::vector<std::string> reasons;
    for (const CheckRecord& record : sink.NotGood())
      reasons.push_back(record.Line + " " + std::string(FailReasonName(record.Reason)));
    return reasons;
  }

  std::unique_ptr<TJudgeServer> judge;
  std::string base;
};

TEST_F(OwnJudgeTest, HonestProxiesPassItsCheckAndChangedPagesAreTampered) {
  InjectingProxy injecting;
  ReplayingProxy cached(FetchRaw(base + "/json?" + std::string(kJudgeCheckParam) + "=earlier"));
  config.Mode = CheckMode::HTTP;
  config.JudgeUrl = base + "/json";
  const std::vector<std::string> lines = {Line("http"), injecting.HostPort(), cached.HostPort()};
  ASSERT_TRUE(RunToEnd(run, config, lines, 3, 3000, kRunLimit).Ended);
  ASSERT_EQ(sink.Records().size(), 1u);
  EXPECT_EQ(sink.Records()[0].Line, Line("http"));
  EXPECT_EQ(sink.Records()[0].ExitIp, "127.0.0.1");
  EXPECT_THAT(Reasons(), testing::UnorderedElementsAre(injecting.HostPort() + " tampered",
                                                       cached.HostPort() + " tampered"));
}

// The text page as the test address, with the integrity check: the start
// of the run recognises the judge and checks each page by its token.
TEST_F(OwnJudgeTest, AsTheTestAddressItIsCheckedByItsToken) {
  InjectingProxy injecting;
  ReplayingProxy cached(FetchRaw(base + "/?" + std::string(kJudgeCheckParam) + "=earlier"));
  config.Mode = CheckMode::ALL;
  config.TestUrl = base + "/";
  config.Marker = "REMOTE_ADDR";
  config.Integrity = true;
  const std::vector<std::string> lines = {Line("socks5"), Line("http"),
                                          "http://" + injecting.HostPort(),
                                          "http://" + cached.HostPort()};
  ASSERT_TRUE(RunToEnd(run, config, lines, 4, 3000, kRunLimit).Ended);
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodSocks5, ElementsAre(Line("socks5")));
  EXPECT_THAT(good.GoodHttp, ElementsAre(Line("http")));
  // The honest proxies fail only in the kinds they do not speak.
  const std::vector<std::string> reasons = Reasons();
  std::vector<std::string> tampered;
  std::copy_if(reasons.begin(), reasons.end(), std::back_inserter(tampered),
               [](const std::string& reason) { return reason.ends_with(" tampered"); });
  EXPECT_THAT(tampered,
              testing::UnorderedElementsAre("http://" + injecting.HostPort() + " tampered",
                                            "http://" + cached.HostPort() + " tampered"));
}

}  // namespace
}  // namespace zentrelix::test
