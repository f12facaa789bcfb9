// The check of one line: where a good proxy was reached, and the words of a
// timeout.
#include "engine/checkline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/checkrun.h"
#include "engine/run_helpers.h"
#include "geo/geodb.h"
#include "net/socket/sockapi.h"
#include "support/lab.h"
#include "support/suiteshared.h"
#include "support/tempdir.h"
#include "support/testgeodb.h"

namespace zentrelix::test {
namespace {

using testing::ElementsAre;

constexpr auto kRunLimit = std::chrono::seconds(60);

// The test site, the proxies and the judge each on a loopback address of
// its own, the proxies' upstream connections leaving from theirs: a record
// that names the site's or the judge's address for its entry is told from
// the proxy's.
constexpr char kSiteIp[] = "127.35.0.1";
constexpr char kProxyIp[] = "127.35.0.2";
constexpr char kJudgeIp[] = "127.35.0.3";

class CheckLineLabTest : public LabSuite<CheckLineLabTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    // Endpoints take the addresses in turn, in the lab's order of roles:
    // site, socks5, socks4, http, then the judge.
    return std::make_unique<Lab>(
        LabOptions{.site = 1,
                   .socks5 = 1,
                   .socks4 = 1,
                   .http = 1,
                   .silent = 1,
                   .judge = 1,
                   .bindIps = {kSiteIp, kProxyIp, kProxyIp, kProxyIp, kProxyIp, kJudgeIp},
                   .exitIp = kProxyIp,
                   .maxSeconds = 300});
  }

 protected:
  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run{sink};
};

// The good records of one run in mode ALL over the three proxies, by kind.
std::vector<CheckRecord> GoodRecordsOf(CollectingSink& sink) {
  std::vector<CheckRecord> records = sink.Records();
  std::sort(records.begin(), records.end(),
            [](const CheckRecord& a, const CheckRecord& b) { return a.Kind < b.Kind; });
  return records;
}

TEST_F(CheckLineLabTest, TheEntryAddressIsTheProxysOnEveryRoad) {
  const Lab& lab = TheLab();
  ASSERT_EQ(lab.Endpoint("site").ip, kSiteIp);
  ASSERT_EQ(lab.Endpoint("socks5").ip, kProxyIp);
  ASSERT_EQ(lab.Endpoint("socks4").ip, kProxyIp);
  ASSERT_EQ(lab.Endpoint("http").ip, kProxyIp);
  ASSERT_EQ(lab.Endpoint("judge").ip, kJudgeIp);

  // Where the databases can be made, each address is in a country of its
  // own, so that a record filed under the site's or the judge's shows.
  TempDir dir("zentrelix-entry");
  std::shared_ptr<const geo::Places> places;
  if (GeoDbWriterUnavailable().empty()) {
    const std::string countryDb = dir.File("country.mmdb");
    WriteGeoDb(countryDb, {{.Cidr = std::string(kSiteIp) + "/32", .Country = "DE"},
                           {.Cidr = std::string(kProxyIp) + "/32", .Country = "NL"},
                           {.Cidr = std::string(kJudgeIp) + "/32", .Country = "FR"}});
    places = std::make_shared<const geo::Places>(countryDb, "");
  }

  struct Case {
    const char* name;
    bool judged;
  };
  for (const Case c : {Case{"ThroughTheTestSite", false}, Case{"ThroughTheJudge", true}}) {
    SCOPED_TRACE(c.name);
    CollectingSink caseSink;
    CheckRun caseRun(caseSink);
    caseRun.SetPlaces(places);
    RunConfig config;
    config.Mode = CheckMode::ALL;
    config.TestUrl = lab.SiteUrl();
    config.Marker = lab.Marker();
    if (c.judged) config.JudgeUrl = "http://" + lab.Endpoint("judge").HostPort() + "/";
    const RunProgress end = RunToEnd(
        caseRun, config, {Line("socks5"), Line("socks4"), Line("http")}, 3, 2000, kRunLimit);
    ASSERT_TRUE(end.Ended);
    const std::vector<CheckRecord> good = GoodRecordsOf(caseSink);
    std::vector<std::string> kinds;
    for (const CheckRecord& record : good) {
      SCOPED_TRACE(std::string(KindName(record.Kind)));
      kinds.emplace_back(KindName(record.Kind));
      EXPECT_EQ(record.EntryIp, kProxyIp);
      if (c.judged) {
        // The proxy leaves from the address it was reached at.
        EXPECT_EQ(record.ExitIp, kProxyIp);
        EXPECT_EQ(record.ExitsElsewhere(), std::optional<bool>(false));
      } else {
        EXPECT_EQ(record.ExitsElsewhere(), std::nullopt);
      }
      if (places) {
        EXPECT_EQ(record.EntryPlace.Country, "NL");
        EXPECT_EQ(record.Country(), "NL");
      }
    }
    EXPECT_THAT(kinds, ElementsAre("socks5", "socks4", "http"));
  }
}

TEST_F(CheckLineLabTest, ATimeoutAfterTheConnectSaysSoWithTheTimeItTook) {
  RunConfig config;
  config.Mode = CheckMode::SOCKS5;
  config.TestUrl = TheLab().SiteUrl();
  config.Marker = TheLab().Marker();
  ASSERT_TRUE(RunToEnd(run, config, {Line("silent")}, 1, 300, kRunLimit).Ended);
  const std::vector<CheckRecord> records = sink.NotGood();
  ASSERT_EQ(records.size(), 1u);
  const CheckRecord& record = records[0];
  EXPECT_EQ(FailReasonName(record.Reason), "timeout");
  std::smatch figure;
  ASSERT_TRUE(std::regex_match(record.Error, figure,
                               std::regex("connected; no complete answer within ([0-9]+) ms")))
      << record.Error;
  EXPECT_EQ(std::stoi(figure[1].str()), record.LatencyMs);
  EXPECT_GE(record.LatencyMs, 300);
}

}  // namespace
}  // namespace zentrelix::test
