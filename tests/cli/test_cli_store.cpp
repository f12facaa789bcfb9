// The store of runs from the command line: every run recorded, listed by
// "runs", and written again by "runs show" as the run wrote it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/clirunner.h"
#include "support/suiteshared.h"
#include "support/tempdir.h"

namespace zentrelix::test {
namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliStoreTest : public LabSuite<CliStoreTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    return std::make_unique<Lab>(
        LabOptions{.socks5 = 2, .http = 1, .refuse = 1, .judge = 1, .maxSeconds = 120});
  }

 protected:
  std::vector<std::string> CheckArgs() const {
    return {"-q", "-T", "1000", "-t", "8", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker()};
  }
  std::string List() {
    return dir.Write("list.txt", Line("socks5", 0) + "\n" + Line("refuse") + "\n" + Line("http") +
                                     "\n" + Line("socks5", 1) + "\n");
  }

  TempDir dir{"zentrelix-cli-store"};
};

TEST_F(CliStoreTest, RunsShowWritesTheRunsRecordsAsTheRunWroteThem) {
  const std::string db = dir.Path() + "/history.sqlite";
  auto args = CheckArgs();
  for (const char* more : {"--all", "--format", "json", "-o"}) args.push_back(more);
  args.push_back(dir.Path());
  args.push_back("--db");
  args.push_back(db);
  args.push_back(List());
  const CliResult run = RunCli(dir, args);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string written = FileText(dir.Path() + "/results.json");
  ASSERT_FALSE(written.empty());
  const CliResult shown =
      RunCli(dir, {"runs", "show", "1", "--db", db, "--format", "json", "--all"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::string again;
  for (const std::string& line : shown.out) again += line + "\n";
  EXPECT_EQ(again, written);

  // Without --all only the good, as the run without it writes them.
  const CliResult good = RunCli(dir, {"runs", "show", "1", "--db", db});
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_THAT(good.out, testing::UnorderedElementsAre(Line("socks5", 0) + " - socks5",
                                                      Line("socks5", 1) + " - socks5",
                                                      Line("http") + " - http"));

  const CliResult list = RunCli(dir, {"runs", "--db", db});
  ASSERT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(list.out.size(), 2u) << list.err;
  EXPECT_THAT(list.out[1], testing::StartsWith("1 "));
  EXPECT_THAT(list.out[1], testing::HasSubstr("finished"));
  EXPECT_THAT(list.out[1], testing::HasSubstr("http 1, socks5 2"));
}

TEST_F(CliStoreTest, EveryRunIsRecordedAndNoDbRecordsNothing) {
  const std::string db = dir.Path() + "/runs.sqlite";
  for (int i = 0; i < 2; ++i) {
    auto args = CheckArgs();
    for (const std::string& more : {std::string("--db"), db, List()}) args.push_back(more);
    ASSERT_EQ(RunCli(dir, args).status, 0);
  }
  const std::string settings = dir.Write("z.ini", "[store]\ndb=none\n");
  for (const std::vector<std::string>& off :
       {std::vector<std::string>{"--no-db", "--db", db},
        std::vector<std::string>{"-s", settings, "--db", db}}) {
    auto args = CheckArgs();
    args.insert(args.end(), off.begin(), off.end());
    args.push_back(List());
    const CliResult result = RunCli(dir, args);
    ASSERT_EQ(result.status, 0) << result.err;
  }
  // Two runs, none with --no-db (which --db does not undo), and the one
  // whose --db overrides db=none in the settings file.
  const CliResult list = RunCli(dir, {"runs", "--db", db});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.size(), 1u + 3u) << list.err;

  const std::string other = dir.Path() + "/other.sqlite";
  const std::string named = dir.Write("named.ini", "[store]\ndb=" + other + "\n");
  auto args = CheckArgs();
  for (const std::string& more : {std::string("-s"), named, List()}) args.push_back(more);
  ASSERT_EQ(RunCli(dir, args).status, 0);
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(CliStoreTest, AStoreThatCannotBeMadeIsToldAndTheRunGoesOn) {
  auto args = CheckArgs();
  for (const std::string& more :
       {std::string("--db"), dir.Path() + "/no/such/folder/h.sqlite", List()})
    args.push_back(more);
  const CliResult result = RunCli(dir, args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, testing::HasSubstr("this run is not recorded"));
  EXPECT_EQ(result.out.size(), 3u) << result.err;
}

TEST_F(CliStoreTest, ARunNotInTheStoreIsToldAndUsageErrorsRefused) {
  const std::string db = dir.Path() + "/history.sqlite";
  const CliResult missing = RunCli(dir, {"runs", "show", "7", "--db", db});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, testing::HasSubstr("holds no run 7"));
  EXPECT_EQ(RunCli(dir, {"runs", "show", "x", "--db", db}).status, 2);
  EXPECT_EQ(RunCli(dir, {"runs", "--all", "--db", db}).status, 2);
}

}  // namespace
}  // namespace zentrelix::test
