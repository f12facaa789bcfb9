// Passwords given on zentrelix-cli's command line, as another local user
// sees them: the process's argument list (/proc/PID/cmdline, ps) of a run
// that waits on a source that never answers; and the @FILE form that keeps
// them off it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/cliopts.h"
#include "common/runconfig.h"
#include "support/childprocess.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace zentrelix::test {
namespace {

using testing::ElementsAreArray;

// The argument list as the system shows it to everyone.
std::vector<std::string> ShownArguments(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find('\0', from);
    args.push_back(text.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return args;
}

TEST(CliSecrets, PasswordsAreBlankedOutOfTheArgumentList) {
  LoopbackSocket silent;
  const std::string host = silent.HostPort();
  const std::vector<std::string> given{ZENTRELIX_CLI_PATH,
                                       "-T",
                                       "600000",
                                       "-qk",
                                       "marker",
                                       "-uhttp://tu:Hidden-1@" + host + "/page",
                                       "--judge",
                                       "https://ju:Hidden-2x@" + host + "/",
                                       "--source=socks5 http://su:Hidden-3@" + host + "/list.txt",
                                       "--source",
                                       "http://Hidden-4@" + host + "/x",
                                       "-k",
                                       "http://not:a-password@" + host + "/"};
  const std::vector<std::string> shown{ZENTRELIX_CLI_PATH,
                                       "-T",
                                       "600000",
                                       "-qk",
                                       "marker",
                                       "-uhttp://tu:********@" + host + "/page",
                                       "--judge",
                                       "https://ju:*********@" + host + "/",
                                       "--source=socks5 http://su:********@" + host + "/list.txt",
                                       "--source",
                                       "http://********@" + host + "/x",
                                       "-k",
                                       "http://not:a-password@" + host + "/"};
  ChildProcess cli;
  ChildOptions options;
  options.stdinPipe = true;
  cli.Start(given, options);
  // The fetch of the sources waits on the silent listener meanwhile.
  EXPECT_TRUE(WaitUntil([&] { return !cli.Running() || ShownArguments(cli.Pid()) == shown; }));
  ASSERT_TRUE(cli.Running());
  EXPECT_THAT(ShownArguments(cli.Pid()), ElementsAreArray(shown));
  cli.Stop();
}

// The argument list as main gets it, hidden, as text again.
std::vector<std::string> Hidden(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  HideArgumentSecrets(static_cast<int>(args.size()), argv.data());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) out.emplace_back(argv[i]);
  return out;
}

struct HideRow {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> shown;
};
using zentrelix::test::PrintTo;

const HideRow kHideRows[] = {
    {"ValueApart", {"z", "-u", "http://a:pw@h/"}, {"z", "-u", "http://a:**@h/"}},
    {"ValueJoined", {"z", "-uhttp://a:pw@h/"}, {"z", "-uhttp://a:**@h/"}},
    {"AfterLettersWithoutValue", {"z", "-qu", "http://a:pw@h/"}, {"z", "-qu", "http://a:**@h/"}},
    {"InAnotherLettersValue", {"z", "-kuhttp://a:pw@h/"}, {"z", "-kuhttp://a:pw@h/"}},
    {"LongWithEquals", {"z", "--judge=http://a:p@s@h/"}, {"z", "--judge=http://a:***@h/"}},
    {"SourceTagged",
     {"z", "--source", "socks5 http://tok@h/x"},
     {"z", "--source", "socks5 http://***@h/x"}},
    {"OtherOptionsAndFiles",
     {"z", "-k", "http://a:pw@h/", "http://b:pw@h/", "--ca-file", "http://c:pw@h/"},
     {"z", "-k", "http://a:pw@h/", "http://b:pw@h/", "--ca-file", "http://c:pw@h/"}},
    {"AfterDoubleDash", {"z", "--", "-u", "http://a:pw@h/"}, {"z", "--", "-u", "http://a:pw@h/"}},
    {"MissingValue", {"z", "--judge"}, {"z", "--judge"}},
};

class HideArgumentsTest : public testing::TestWithParam<HideRow> {};

TEST_P(HideArgumentsTest, BlanksOnlyThePasswordsOfAddressOptions) {
  EXPECT_THAT(Hidden(GetParam().args), ElementsAreArray(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(Rows, HideArgumentsTest, testing::ValuesIn(kHideRows), RowName<HideRow>);

TEST(CliSecrets, AddressesComeFromTheFileAfterAnAt) {
  TempDir dir;
  const std::string test = dir.Write("test.txt", "\xEF\xBB\xBF  http://u:p@h/page  \r\n\r\n");
  const std::string judges =
      dir.Write("judges.txt", "# judges\nhttps://j:p@a/\n\nhttps://b/json\n");
  const CliOptions o =
      ParseCommandLine({"-u", "@" + test, "--judge=@" + judges, "--judge", "http://c/"});
  EXPECT_EQ(o.TestUrl, "http://u:p@h/page");
  RunConfig run;
  run.JudgeUrl = o.JudgeUrl.value_or("");
  EXPECT_EQ(JudgeUrls(run),
            (std::vector<std::string>{"https://j:p@a/", "https://b/json", "http://c/"}));

  const std::string two = dir.Write("two.txt", "http://a/\nhttp://b/\n");
  const std::string empty = dir.Write("empty.txt", "# nothing\n");
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"-u", "@" + two},
                                              {"-u", "@" + empty},
                                              {"--judge", "@" + empty},
                                              {"-u", "@" + dir.File("missing.txt")}}) {
    SCOPED_TRACE(bad[1]);
    EXPECT_THROW(ParseCommandLine(bad), UsageError);
  }
}

}  // namespace
}  // namespace zentrelix::test
