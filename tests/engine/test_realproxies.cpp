// Check runs through proxy servers nobody here wrote: dante (SOCKS4 and
// SOCKS5 on one port), microsocks (SOCKS5) and tinyproxy (HTTP), fetching a
// page from nginx.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/run/checkrun.h"
#include "engine/run_helpers.h"
#include "judge/judgeserver.h"
#include "net/socket/sockapi.h"
#include "support/realservers.h"
#ifdef ZENTRELIX_WITH_OPENSSL
#include "support/testpki.h"
#endif
#include "support/rowname.h"
#include "support/suiteshared.h"

namespace zentrelix::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class RealProxyRunTest : public SuiteShared<RealProxyRunTest, RealProxies> {
 public:
  static std::unique_ptr<RealProxies> StartShared() { return std::make_unique<RealProxies>(); }

 protected:
  void SetUp() override {
    config.TestUrl = Servers().web.PageUrl();
    config.Marker = Servers().web.Marker();
  }
  static std::string Line(const RealServer& server) { return server.HostPort(); }

  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run{sink};
  RunConfig config;
};

#ifdef ZENTRELIX_WITH_OPENSSL
TEST_F(RealProxyRunTest, AnUnknownAuthorityIsATlsFailure) {
  TestPki pki;
  NginxTlsServer site{pki.Server().cert, pki.Server().key};
  config.Mode = CheckMode::SOCKS5;
  config.TestUrl = site.Url();
  config.Marker = site.Marker();
  const std::string line = Line(Servers().dante);
  RunToEnd(run, config, {line}, 1, 3000);
  const std::vector<CheckRecord> notGood = sink.NotGood();
  ASSERT_EQ(notGood.size(), 1u);
  EXPECT_EQ(FailReasonName(notGood[0].Reason), "tls-failed") << notGood[0].Error;
  EXPECT_FALSE(notGood[0].Error.empty());
  // Trusted, the same site through the same proxy is good.
  config.CAFile = pki.CaFile();
  RunToEnd(run, config, {line}, 1, 3000);
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - socks5"));
}
#endif

// tinyproxy lets CONNECT reach its allowed ports only and answers any other
// with a status of its own: the proxy said no, not the site.
TEST_F(RealProxyRunTest, TinyproxyRefusingAConnectByItsRulesIsProxyRefused) {
  config.Mode = CheckMode::HTTP;
  config.TestUrl = "https://127.0.0.1:9/";
  const std::string line = Line(Servers().tinyproxy);
  RunToEnd(run, config, {line}, 1, 3000);
  const std::vector<CheckRecord> notGood = sink.NotGood();
  ASSERT_EQ(notGood.size(), 1u);
  EXPECT_EQ(FailReasonName(notGood[0].Reason), "proxy-refused") << notGood[0].Error;
  EXPECT_EQ(notGood[0].Status, 403) << notGood[0].Error;
}

TEST_F(RealProxyRunTest, ModeAllGivesEveryGoodKindInOrder) {
  config.Mode = CheckMode::ALL;
  const std::string line = Line(Servers().dante);
  RunToEnd(run, config, {line}, 1, 3000);
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - socks5", line + " - socks4"));
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodSocks5, ElementsAre(line));
  EXPECT_THAT(good.GoodSocks4, ElementsAre(line));
  EXPECT_THAT(good.GoodHttp, IsEmpty());
}

TEST_F(RealProxyRunTest, Socks45StopsAfterAGoodSocks5) {
  config.Mode = CheckMode::SOCKS45;
  const std::string line = Line(Servers().dante);
  RunToEnd(run, config, {line}, 1, 3000);
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - socks5"));
  EXPECT_THAT(run.Snapshot().GoodSocks4, IsEmpty());
}

// With the integrity check and with our own judge too: honest proxies
// bring the page back unchanged, and none is ever found to have tampered
// with it.
TEST_F(RealProxyRunTest, MixedListOfRealServers) {
  TJudgeServerOptions judgeOptions;
  judgeOptions.Port = "0";
  TJudgeServer judge(judgeOptions);
  ASSERT_TRUE(judge.Start()) << judge.ErrorText();
  enum class Check { MarkerOnly, Integrity, OwnJudge };
  for (const Check check : {Check::MarkerOnly, Check::Integrity, Check::OwnJudge}) {
    SCOPED_TRACE(static_cast<int>(check));
    CollectingSink caseSink;
    CheckRun caseRun(caseSink);
    config.Mode = CheckMode::ALL;
    config.Integrity = check == Check::Integrity;
    if (check == Check::OwnJudge)
      config.JudgeUrl = "http://127.0.0.1:" + std::to_string(judge.LocalPort()) + "/json";
    const std::vector<std::string> lines = {Line(Servers().dante), Line(Servers().microsocks),
                                            Line(Servers().tinyproxy)};
    const RunProgress end = RunToEnd(caseRun, config, lines, 3, 3000);
    EXPECT_TRUE(end.Ended);
    EXPECT_EQ(caseRun.Findings().Refusal, "");
    const GoodLists good = caseRun.Snapshot();
    EXPECT_THAT(good.GoodSocks5,
                testing::UnorderedElementsAre(Line(Servers().dante), Line(Servers().microsocks)));
    EXPECT_THAT(good.GoodSocks4, ElementsAre(Line(Servers().dante)));
    EXPECT_THAT(good.GoodHttp, ElementsAre(Line(Servers().tinyproxy)));
    for (const CheckRecord& record : caseSink.NotGood()) {
      EXPECT_NE(FailReasonName(record.Reason), "tampered") << record.Line << " " << record.Error;
    }
    if (check == Check::OwnJudge) {
      for (const CheckRecord& record : caseSink.Records()) EXPECT_TRUE(record.Judged);
    }
  }
}

// A user name longer than SOCKS5 can carry is not offered: microsocks,
// which needs none, takes the line as it would without one.
TEST_F(RealProxyRunTest, Socks5CredentialsTooLongForTheWireAreNotNeededByAnOpenServer) {
  config.Mode = CheckMode::SOCKS5;
  const std::string line = std::string(300, 'u') + ":pass@" + Line(Servers().microsocks);
  RunToEnd(run, config, {line}, 1, 3000);
  EXPECT_THAT(sink.Lines(), ElementsAre(line + " - socks5"));
}

// The same servers asking for a user name and password: microsocks for
// SOCKS5 (RFC 1929), tinyproxy for HTTP Basic proxy authorization.
constexpr const char* kUser = "zuser";
constexpr const char* kPass = "Pw0rd1x";

class RealAuthProxyRunTest : public SuiteShared<RealAuthProxyRunTest, RealProxies> {
 public:
  static std::unique_ptr<RealProxies> StartShared() {
    return std::make_unique<RealProxies>(RealProxiesOptions{.user = kUser, .pass = kPass});
  }

 protected:
  void SetUp() override {
    config.TestUrl = Servers().web.PageUrl();
    config.Marker = Servers().web.Marker();
  }

  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run{sink};
  RunConfig config;
};

struct AuthLineRow {
  const char* name;
  CheckMode mode;
  bool socks;  // microsocks, else tinyproxy
  // The line around the server's "host" and "port".
  std::string (*make)(const std::string& host, const std::string& port);
  bool good;
  FailReason reason;  // of a line that is not good
};
using zentrelix::test::PrintTo;

const AuthLineRow kAuthLines[] = {
    {"Socks5AtForm", CheckMode::SOCKS5, true,
     [](const std::string& h, const std::string& p) {
       return std::string(kUser) + ":" + kPass + "@" + h + ":" + p;
     },
     true, FailReason::None},
    {"Socks5UrlFormPercentEncoded", CheckMode::ALL, true,
     [](const std::string& h, const std::string& p) {
       return "socks5://z%75ser:Pw%30rd1x@" + h + ":" + p;
     },
     true, FailReason::None},
    {"Socks5WithoutCredentials", CheckMode::SOCKS5, true,
     [](const std::string& h, const std::string& p) { return h + ":" + p; }, false,
     FailReason::AuthRequired},

    {"Socks5WrongPassword", CheckMode::SOCKS5, true,
     [](const std::string& h, const std::string& p) {
       return std::string(kUser) + ":wrong@" + h + ":" + p;
     },
     false, FailReason::AuthFailed},
    {"HttpAtForm", CheckMode::HTTP, false,
     [](const std::string& h, const std::string& p) {
       return std::string(kUser) + ":" + kPass + "@" + h + ":" + p;
     },
     true, FailReason::None},
    {"HttpWithoutCredentials", CheckMode::HTTP, false,
     [](const std::string& h, const std::string& p) { return h + ":" + p; }, false,
     FailReason::AuthRequired},

    {"HttpWrongPassword", CheckMode::HTTP, false,
     [](const std::string& h, const std::string& p) {
       return std::string(kUser) + ":wrong@" + h + ":" + p;
     },
     false, FailReason::AuthFailed},
};

class RealAuthLines : public RealAuthProxyRunTest,
                      public testing::WithParamInterface<AuthLineRow> {};

TEST_P(RealAuthLines, GoodOnlyWithTheRightCredentials) {
  const AuthLineRow& row = GetParam();
  const RealServer& server = row.socks ? static_cast<const RealServer&>(*Servers().microsocksAuth)
                                       : static_cast<const RealServer&>(*Servers().tinyproxyAuth);
  config.Mode = row.mode;
  const std::string line = row.make(server.Host(), server.PortText());
  RunToEnd(run, config, {line}, 1, 3000);
  if (row.good) {
    EXPECT_THAT(sink.Lines(), ElementsAre(line + (row.socks ? " - socks5" : " - http")));
  } else {
    EXPECT_THAT(sink.Lines(), IsEmpty());
    const std::vector<CheckRecord> notGood = sink.NotGood();
    ASSERT_EQ(notGood.size(), 1u);
    EXPECT_EQ(FailReasonName(notGood[0].Reason), FailReasonName(row.reason)) << notGood[0].Error;
    EXPECT_EQ(notGood[0].Error.find(kPass), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, RealAuthLines, testing::ValuesIn(kAuthLines), RowName<AuthLineRow>);

TEST_F(RealAuthProxyRunTest, CredentialsOfOneLineAreNeverSentForTheNext) {
  config.Mode = CheckMode::SOCKS5;
  const RealServer& server = *Servers().microsocksAuth;
  const std::string withCredentials = std::string(kUser) + ":" + kPass + "@" + server.HostPort();
  // One worker takes the lines in turn with one client.
  RunToEnd(run, config, {withCredentials, server.HostPort(), withCredentials}, 1, 3000);
  EXPECT_THAT(sink.Lines(),
              ElementsAre(withCredentials + " - socks5", withCredentials + " - socks5"));
  EXPECT_THAT(run.Snapshot().GoodSocks5, ElementsAre(withCredentials, withCredentials));
}

// tinyproxy turns a wrong password down with 401, to its GET of an http
// address and to the CONNECT of an https one alike: the verdict is the
// same for both.
TEST_F(RealAuthProxyRunTest, AWrongPasswordReadsTheSameForHttpAndHttpsAddresses) {
  const RealServer& server = *Servers().tinyproxyAuth;
  const std::string line = std::string(kUser) + ":wrong@" + server.HostPort();
  config.Mode = CheckMode::HTTP;
  for (const std::string& url :
       {Servers().web.PageUrl(),
        "https://127.0.0.1:" + std::to_string(Servers().web.Port()) + "/"}) {
    SCOPED_TRACE(url);
    CollectingSink records;
    CheckRun one(records);
    RunConfig settings = config;
    settings.TestUrl = url;
    RunToEnd(one, settings, {line}, 1, 3000);
    const std::vector<CheckRecord> notGood = records.NotGood();
    ASSERT_EQ(notGood.size(), 1u);
    EXPECT_EQ(FailReasonName(notGood[0].Reason), "auth-failed") << notGood[0].Error;
  }
}

// dante checking the user name and password by PAM login.
TEST(RealDantePamRunTest, CredentialedLineGoodTheSameProxyWithoutNot) {
  if (const std::string why = DantePamServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The crypt(3) form of "Pw0rd1x" (openssl passwd -6 -salt zentrelix Pw0rd1x).
  const std::string hash =
      "$6$zentrelix$vBCtMBvkyh33hI2H8naeg0jVe7pRc.98jDkQAf2dq39Gt4vfnWRJAuQRw8jFEG3YQAe0l55/"
      "rhr9nV.FWpCsH/";
  NginxServer web;
  DantePamServer dante("zuser", hash);
  TSocketLibraryScope sockets;
  struct Case {
    const char* name;
    std::string line;
    bool good;
    FailReason reason;  // when not good
  };
  const Case cases[] = {
      {"AtForm", "zuser:Pw0rd1x@" + dante.HostPort(), true, FailReason::None},
      {"FourFields", dante.HostPort() + ":zuser:Pw0rd1x", true, FailReason::None},
      {"WithoutCredentials", dante.HostPort(), false, FailReason::AuthRequired},
      // dante takes the password at the authentication step and turns the
      // request down afterwards, by its rules: reply 2, not allowed.
      {"WrongPassword", "zuser:Pw0rd1y@" + dante.HostPort(), false, FailReason::ProxyRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSink sink;
    CheckRun run(sink);
    RunConfig config;
    config.TestUrl = web.PageUrl();
    config.Marker = web.Marker();
    config.Mode = CheckMode::SOCKS5;
    // PAM holds a failed login back a few seconds before dante answers.
    RunToEnd(run, config, {c.line}, 1, 10000);
    if (c.good) {
      EXPECT_THAT(sink.Lines(), ElementsAre(c.line + " - socks5")) << dante.Log();
    } else {
      EXPECT_THAT(sink.Lines(), IsEmpty());
      const std::vector<CheckRecord> notGood = sink.NotGood();
      ASSERT_EQ(notGood.size(), 1u);
      EXPECT_EQ(FailReasonName(notGood[0].Reason), FailReasonName(c.reason))
          << c.name << ": " << notGood[0].Error;
    }
  }
}

}  // namespace
}  // namespace zentrelix::test
