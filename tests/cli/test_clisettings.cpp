// The settings of a command-line run: the settings file, the options over
// it, and what refuses the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cliopts.h"
#include "cli/clirun.h"
#include "files/inifile.h"
#include "support/tempdir.h"

namespace {

// The certificate settings of an "https" test address: -s FILE gives them,
// --ca-file and --insecure win over it.
TEST(ResolveSettings, CertificateSettingsFromTheFileAndTheOptions) {
  zentrelix::test::TempDir dir;
  const std::string fileCa = dir.Write("file-ca.pem", "x");
  const std::string optionCa = dir.Write("option-ca.pem", "x");
  const auto ini = [&dir](const std::string& check) {
    return dir.Write("z.ini", "[check]\r\ncite_url=https://h/\r\ncite_url_data=m\r\n" + check);
  };
  struct Case {
    const char* name;
    std::string check;  // lines of [check]; none: no -s
    std::vector<std::string> args;
    bool verify;
    std::string caFile;
  };
  const Case cases[] = {
      {"Defaults", "", {"-u", "https://h/", "-k", "m"}, true, ""},
      {"FileTurnsVerificationOff",
       "verify_cert=0\r\nca_file=" + fileCa + "\r\n",
       {},
       false,
       fileCa},
      {"FileKeepsItOn", "verify_cert=1\r\n", {}, true, ""},
      {"NotANumberKeepsItOn", "verify_cert=off\r\n", {}, true, ""},
      {"OptionsWin",
       "verify_cert=1\r\nca_file=" + fileCa + "\r\n",
       {"--insecure", "--ca-file", optionCa},
       false,
       optionCa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    if (!c.check.empty()) args.insert(args.end(), {"-s", ini(c.check)});
    const CliSettings settings = ResolveSettings(ParseCommandLine(args));
    EXPECT_EQ(settings.Run.VerifyCert, c.verify);
    EXPECT_EQ(settings.Run.CAFile, c.caFile);
  }
  // A CA file that cannot be read is refused before anything is checked.
  EXPECT_THROW(ResolveSettings(ParseCommandLine(
                   {"-u", "https://h/", "-k", "m", "--ca-file", dir.File("missing.pem")})),
               UsageError);
  EXPECT_THROW(ResolveSettings(ParseCommandLine({"-s", ini("ca_file=/nonexistent/ca.pem\r\n")})),
               UsageError);
}

TEST(ResolveSettings, OptionsWinOverTheFileAndTheFileOverTheDefaults) {
  zentrelix::test::TempDir dir;
  const std::string file =
      dir.Write("z.ini",
                "[setup]\r\nthreads=7\r\ntimeout=900\r\nerror=2\r\nch_type=3\r\n"
                "[check]\r\ncite_url=http://file/\r\ncite_url_data=file-mark\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    CheckMode mode;
    int threads, timeoutMs, attempts;
    std::string testUrl, marker;
  };
  const Case cases[] = {
      {"NoFile", {"-u", "http://o/", "-k", "o"}, CheckMode::ALL, 80, 2500, 1, "http://o/", "o"},
      {"File", {"-s", file}, CheckMode::SOCKS5, 7, 900, 2, "http://file/", "file-mark"},
      {"OptionsOverFile",
       {"-s", file, "-m", "http", "-t", "3", "-T", "400", "-a", "4", "-u", "http://o/", "-k", "o"},
       CheckMode::HTTP,
       3,
       400,
       4,
       "http://o/",
       "o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunConfig run = ResolveSettings(ParseCommandLine(c.args)).Run;
    EXPECT_EQ(run.Mode, c.mode);
    EXPECT_EQ(run.Threads, c.threads);
    EXPECT_EQ(run.TimeoutMs, c.timeoutMs);
    EXPECT_EQ(run.Attempts, c.attempts);
    EXPECT_EQ(run.TestUrl, c.testUrl);
    EXPECT_EQ(run.Marker, c.marker);
  }
  // A number an option replaces is not read, so it cannot refuse the run.
  const std::string words =
      dir.Write("words.ini",
                "[setup]\r\nthreads=many\r\ntimeout=soon\r\n[check]\r\ncite_url=http://u/\r\n"
                "cite_url_data=m\r\n");
  EXPECT_THROW(ResolveSettings(ParseCommandLine({"-s", words})), UsageError);
  EXPECT_EQ(ResolveSettings(ParseCommandLine({"-s", words, "-t", "2", "-T", "50"})).Run.Threads, 2);
}

// The first of lines that are one but for the blanks around them stays,
// as written, in its place; blank lines are no duplicates.
TEST(DropDuplicateLines, KeepsTheFirstOfEachTrimmedText) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> kept;
    std::size_t dropped;
  };
  const std::string longLine = "user-with-a-long-name:password@proxy.example.org:8080";
  const Case cases[] = {
      {"None", {"1.2.3.4:80", "1.2.3.4:81"}, {"1.2.3.4:80", "1.2.3.4:81"}, 0},
      {"Blanks",
       {" 1.2.3.4:80", "1.2.3.4:81", "1.2.3.4:80\t", "1.2.3.4:80"},
       {" 1.2.3.4:80", "1.2.3.4:81"},
       2},
      {"Long", {longLine, "a:1", longLine + " "}, {longLine, "a:1"}, 1},
      {"EmptyLinesStay", {"", "a:1", "", " "}, {"", "a:1", "", " "}, 0},
      // Only blanks around the text: inside it they make another line.
      {"InnerBlank", {"a :1", "a:1"}, {"a :1", "a:1"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = c.lines;
    EXPECT_EQ(DropDuplicateLines(lines), c.dropped);
    EXPECT_EQ(lines, c.kept);
  }
}

// A settings file past the cap refuses the run by its name, even with
// every setting given as an option.
TEST(ResolveSettings, ASettingsFilePastTheCapRefusesTheRun) {
  zentrelix::test::TempDir dir;
  const std::string path = dir.Write("big.ini", std::string(files::kIniMaxBytes + 1, '\n'));
  try {
    ResolveSettings(ParseCommandLine({"-s", path, "-u", "http://h/", "-k", "m"}));
    ADD_FAILURE() << "not refused";
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()), "Settings file \"" + path +
                                         "\" is over 1 MiB, more than a settings file may hold; "
                                         "it was not read");
  }
}

}  // namespace
