// zentrelix-cli as an operator runs it: a list in, result lines out, the
// result files written, and bad input refused before anything is checked.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/clirunner.h"
#include "common/version.h"
#include "support/scriptserver.h"
#include "support/suiteshared.h"
#include "support/tempdir.h"

namespace zentrelix::test {
namespace {

using testing::UnorderedElementsAreArray;

class CliTest : public LabSuite<CliTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    return std::make_unique<Lab>(LabOptions{.socks5 = 1,
                                            .socks4 = 1,
                                            .http = 1,
                                            .refuse = 1,
                                            .silent = 1,
                                            .badshake = 1,
                                            .maxSeconds = 300});
  }

 protected:
  std::vector<std::string> CheckArgs() const {
    return {"-q", "-T", "1000", "-t", "8", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker()};
  }

  TempDir dir{"zentrelix-cli-test"};
};

TEST_F(CliTest, FindsExactlyTheGoodProxiesOfAMixedList) {
  const std::string list = dir.Write("list.txt", Line("refuse") + "\r\n" + Line("socks5") + "\n\n" +
                                                     Line("silent") + "\r" + Line("socks4") + "\n" +
                                                     Line("badshake") + "\n" + Line("http") + "\n");
  auto args = CheckArgs();
  args.push_back(list);
  const CliResult result = RunCli(dir, args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out,
              UnorderedElementsAreArray({Line("socks5") + " - socks5", Line("socks4") + " - socks4",
                                         Line("http") + " - http"}));
}

TEST_F(CliTest, ReadsStandardInputAndParsesItems) {
  const std::string text = dir.Write(
      "pasted.txt", "good one " + Line("socks5") + " here\nno address\njunk " + Line("refuse"));
  auto args = CheckArgs();
  args.insert(args.end(), {"-m", "socks5", "--parse"});
  const CliResult result = RunCli(dir, args, text);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, testing::ElementsAre(Line("socks5") + " - socks5"));
}

TEST_F(CliTest, SettingsFileGivesTheDefaultsAndWritesTheModesFiles) {
  const std::string ini = dir.Write(
      "z.ini", "[setup]\r\nthreads=4\r\ntimeout=1000\r\nch_type=0x4\r\n[check]\r\ncite_url=" +
                   TheLab().SiteUrl() + "\r\ncite_url_data=\"" + TheLab().Marker() + "\"\r\n");
  const std::string list =
      dir.Write("list.txt", Line("socks5") + "\n" + Line("socks4") + "\n" + Line("http") + "\n");
  const std::string out = dir.Path() + "/results";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const CliResult result = RunCli(dir, {"-q", "-s", ini, "-o", out, list});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, UnorderedElementsAreArray(
                              {Line("socks5") + " - socks5", Line("socks4") + " - socks4"}));
  EXPECT_EQ(ReadFile(out + "/socks5.txt"), Line("socks5") + "\r\n");
  EXPECT_EQ(ReadFile(out + "/socks4.txt"), Line("socks4") + "\r\n");
  EXPECT_NE(::access((out + "/http.txt").c_str(), F_OK), 0) << "mode SOCKS(4/5) has no http.txt";
}

TEST_F(CliTest, InterruptStopsTheRunAndStillWritesTheFiles) {
  SilentServer silent;
  std::string text = Line("socks5") + "\n";
  for (int i = 0; i < 20; ++i) text += silent.HostPort() + "\n";
  const std::string list = dir.Write("list.txt", text);
  const std::string out = dir.Path() + "/results";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  // One worker, lines taken last first: the good line comes after twenty
  // silent ones and is never reached. Ctrl-C comes once the run is under
  // way, its first fetch waiting on a silent proxy.
  const CliResult result = RunCli(dir,
                                  {"-q", "-m", "socks5", "-t", "1", "-T", "5000", "-u",
                                   TheLab().SiteUrl(), "-k", TheLab().Marker(), "-o", out, list},
                                  "/dev/null", [&silent] { return silent.Spoken() >= 1; });
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_TRUE(result.out.empty());
  EXPECT_EQ(ReadFile(out + "/socks5.txt"), "");
  EXPECT_EQ(::access((out + "/socks5.txt").c_str(), F_OK), 0);
}

TEST_F(CliTest, InterruptCutsTheFetchInFlightWhateverTheTimeout) {
  // Two workers each wait on a silent proxy whose answer would take the full
  // timeout of two minutes; Ctrl-C, once both wait, ends the program long
  // before that, files written.
  SilentServer silent;
  const std::string list =
      dir.Write("list.txt", silent.HostPort() + "\n" + silent.HostPort() + "\n");
  const std::string out = dir.Path() + "/results";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const CliResult result = RunCli(
      dir,
      {"-q", "-m", "socks5", "-t", "2", "-T", "120000", "-u", TheLab().SiteUrl(), "-k",
       TheLab().Marker(), "-o", out, list},
      "/dev/null", [&silent] { return silent.Spoken() == 2; }, std::chrono::seconds(60));
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_EQ(::access((out + "/socks5.txt").c_str(), F_OK), 0);
}

TEST_F(CliTest, BadInputIsRefusedWithStatus2AndNothingChecked) {
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n");
  const std::string url = TheLab().SiteUrl();
  const std::string marker = TheLab().Marker();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"UnknownOption", {"-x", list}, "unknown option -x"},
      {"MissingValue", {"-u", url, "-k", marker, list, "-t"}, "needs a value"},
      {"NotAnInteger", {"-t", "many", "-u", url, "-k", marker, list}, "not an integer"},
      {"Negative", {"-T", "-1", "-u", url, "-k", marker, list}, "negative"},
      // A timeout of 0 would leave connects and waits without a limit.
      {"ZeroTimeout",
       {"-T", "0", "-u", url, "-k", marker, list},
       "timeout (-T or [setup] timeout) must be at least 1 millisecond, not 0"},
      {"ZeroTimeoutInSettings",
       {"-s", dir.Write("zero.ini", "[setup]\r\ntimeout=0\r\n"), "-u", url, "-k", marker, list},
       "timeout (-T or [setup] timeout) must be at least 1 millisecond, not 0"},
      {"UnreadableFile",
       {"-u", url, "-k", marker, dir.Path() + "/missing.txt"},
       "Cannot open file"},
      {"UnknownMode", {"-m", "socks6", "-u", url, "-k", marker, list}, "unknown mode"},
      {"NoUrl", {"-k", marker, list}, "no test address"},
      {"EmptyMarker", {"-u", url, "-k", "", list}, "empty marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult result = RunCli(dir, c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    const auto errLines = Lines(result.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_THAT(errLines[0], testing::StartsWith("zentrelix-cli: "));
    EXPECT_THAT(errLines[0], testing::HasSubstr(c.message));
  }
}

TEST_F(CliTest, HelpPrintsTheUsage) {
  const CliResult result = RunCli(dir, {"--help"});
  EXPECT_EQ(result.status, 0);
  ASSERT_FALSE(result.out.empty());
  EXPECT_THAT(result.out[0], testing::StartsWith("usage: zentrelix-cli"));
}

TEST_F(CliTest, VersionPrintsTheProgramsVersionAndChecksNothing) {
  // Nothing else is needed: no test address, no marker, no list.
  const CliResult result = RunCli(dir, {"--version"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, testing::ElementsAre(std::string("zentrelix-cli ") + kZentrelixVersion));
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace zentrelix::test
