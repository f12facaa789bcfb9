#include "cli/cliopts.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseCommandLine, ReadsEveryOption) {
  const CliOptions o =
      ParseCommandLine({"-m",      "SOCKS45",   "-t",    "500",  "-T", "1000",  "-a", "3",
                        "-u",      "http://h/", "-k",    "mark", "-s", "z.ini", "-o", "out",
                        "--parse", "-q",        "a.txt", "-",    "--", "-b.txt"});
  EXPECT_EQ(o.Mode, CheckMode::SOCKS45);
  EXPECT_EQ(o.Threads, 500);
  EXPECT_EQ(o.TimeoutMs, 1000);
  EXPECT_EQ(o.Attempts, 3);
  EXPECT_EQ(o.TestUrl, "http://h/");
  EXPECT_EQ(o.Marker, "mark");
  EXPECT_EQ(o.SettingsFile, "z.ini");
  EXPECT_EQ(o.OutDir, "out");
  EXPECT_TRUE(o.Parse);
  EXPECT_TRUE(o.Quiet);
  EXPECT_FALSE(o.Version);
  EXPECT_TRUE(ParseCommandLine({"-q", "--version"}).Version);
  EXPECT_EQ(o.Files, (std::vector<std::string>{"a.txt", "-", "-b.txt"}));
}

TEST(ParseCommandLine, LeavesUnsetValuesToTheSettings) {
  const CliOptions o = ParseCommandLine({});
  EXPECT_FALSE(o.Mode);
  EXPECT_FALSE(o.Threads);
  EXPECT_FALSE(o.TestUrl);
  EXPECT_TRUE(o.Files.empty());
}

TEST(ParseCommandLine, RefusesBadInput) {
  const std::vector<std::vector<std::string>> bad = {
      {"-x"},       {"--threads", "5"}, {"-t"},        {"-t", "abc"},         {"-t", "5x"},
      {"-T", "-5"}, {"-a", ""},         {"-m", "ftp"}, {"-t", "99999999999"}, {"-u"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_THROW(ParseCommandLine(args), UsageError);
  }
}

TEST(ModeFromName, KnowsTheFiveModes) {
  EXPECT_EQ(ModeFromName("all"), CheckMode::ALL);
  EXPECT_EQ(ModeFromName("http"), CheckMode::HTTP);
  EXPECT_EQ(ModeFromName("socks4"), CheckMode::SOCKS4);
  EXPECT_EQ(ModeFromName("Socks5"), CheckMode::SOCKS5);
  EXPECT_EQ(ModeFromName("socks45"), CheckMode::SOCKS45);
  EXPECT_FALSE(ModeFromName("socks"));
}

}  // namespace
