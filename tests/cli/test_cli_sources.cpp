// zentrelix-cli with --source and --sources-file: lists pulled from nginx on
// loopback, their proxies (real servers) checked in one run, the report on
// standard error and the merged list beside the results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/clirunner.h"
#include "support/realservers.h"
#include "support/suiteshared.h"
#include "support/tempdir.h"

namespace zentrelix::test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::UnorderedElementsAre;

// The servers the runs talk to: proxies to check, and nginx to publish the lists. No test may Put
// a none.txt on the lists server, since two tests count on the 404 for that name.
struct SourcesWorld {
  RealProxies proxies;
  NginxListsServer lists;
};

class CliSourcesTest : public SuiteShared<CliSourcesTest, SourcesWorld> {
 public:
  static std::unique_ptr<SourcesWorld> StartShared() { return std::make_unique<SourcesWorld>(); }

 protected:
  // The test address and marker come from the suite's own web server. The vector is returned by
  // value, so a test can append its sources to it freely.
  std::vector<std::string> RunArgs() const {
    return {"-q",
            "-t",
            "8",
            "-T",
            "3000",
            "-u",
            Servers().proxies.web.PageUrl(),
            "-k",
            Servers().proxies.web.Marker()};
  }
  TempDir dir;
};

TEST_F(CliSourcesTest, ChecksTheMergedItemsOfEverySourceAndReportsEach) {
  const RealProxies& proxies = Servers().proxies;
  const NginxListsServer& lists = Servers().lists;
  const std::string tiny = proxies.tinyproxy.HostPort();
  const std::string micro = proxies.microsocks.HostPort();
  const std::string dante = proxies.dante.HostPort();
  // Addresses without a tag: they stay bare in the merged list.
  lists.Put("mixed.html", "<tr><td>" + tiny + "</td></tr>\n<tr><td>" + micro + "</td></tr>\n");
  // dante again, and microsocks under a tag: a line of its own.
  lists.Put("s5.txt", dante + "\n" + micro + "\n" + dante + "\n");
  lists.Put("again.json", "[\"" + tiny + "\"]");
  const std::string sourcesFile =
      dir.Write("sources.txt", "# published lists\nsocks5 " + lists.Url("/gz/s5.txt") + "\n" +
                                   lists.Url("/redirect/again.json") + "\n");
  std::vector<std::string> args = RunArgs();
  // A source that fails must not fail the run, and its password must come out as ***.
  const std::string hidden = "http://op:Hidden-Secret@" + lists.HostPort() + "/none.txt";
  // The literals are wrapped in std::string because a braced list in a range-for needs a single
  // element type.
  for (const std::string& more :
       {std::string("--source"), lists.Url("/mixed.html"), std::string("--sources-file"),
        sourcesFile, std::string("--source"), hidden, std::string("-o"), dir.Path()}) {
    args.push_back(more);
  }
  const CliResult result = RunCli(dir, args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, UnorderedElementsAre(tiny + " - http", micro + " - socks5",
                                               "socks5://" + dante + " - socks5",
                                               "socks5://" + micro + " - socks5"));
  EXPECT_THAT(result.err, HasSubstr("source " + lists.Url("/mixed.html") + ": 2 found, 2 new\n"));
  // The list holds dante, microsocks, dante: three found, two new once the repeat is dropped.
  EXPECT_THAT(result.err,
              HasSubstr("source socks5 " + lists.Url("/gz/s5.txt") + ": 3 found, 2 new\n"));
  EXPECT_THAT(result.err,
              HasSubstr("source " + lists.Url("/redirect/again.json") + ": 1 found, 0 new\n"));
  EXPECT_THAT(result.err, HasSubstr("source http://op:***@" + lists.HostPort() +
                                    "/none.txt: HTTP 404 Not Found\n"));
  // New lines add up as 2 + 2 + 0 = 4; none.txt is the source that failed.
  EXPECT_THAT(result.err, HasSubstr("4 lines from 3 of 4 sources\n"));
  EXPECT_THAT(result.err, Not(HasSubstr("Hidden-Secret")));
  // The exact text fixes the order: sources as given, lines as first met.
  EXPECT_EQ(ReadFile(dir.Path() + "/sources.txt"),
            tiny + "\n" + micro + "\nsocks5://" + dante + "\nsocks5://" + micro + "\n");
}

TEST_F(CliSourcesTest, NoSourceReadIsStatus1AndNothingChecked) {
  // The two sources fail in different ways, one with an HTTP status and one as a missing local
  // file, and both reasons must be reported.
  std::vector<std::string> args = RunArgs();
  args.insert(args.end(), {"--source", Servers().lists.Url("/none.txt"), "--source",
                           "socks4 /nonexistent/zentrelix/list.txt"});
  const CliResult result = RunCli(dir, args);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.empty());
  EXPECT_THAT(result.err, HasSubstr("HTTP 404 Not Found"));
  EXPECT_THAT(result.err, HasSubstr("Cannot open file"));
  EXPECT_THAT(result.err, HasSubstr("no source could be read"));
}

TEST_F(CliSourcesTest, AnUnreadableSourcesFileIsBadInput) {
  std::vector<std::string> args = RunArgs();
  // Status 2 here, against 1 above: the list of sources itself cannot be read, not merely the
  // sources it names.
  args.insert(args.end(), {"--sources-file", "/nonexistent/zentrelix/sources.txt"});
  const CliResult result = RunCli(dir, args);
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("Cannot open file"));
}

}  // namespace
}  // namespace zentrelix::test
