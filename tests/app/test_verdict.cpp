// One settings file, two front ends: the window's Start and the command
// line's reading of -s FILE accept and refuse the same files.
#include <QPushButton>
#include <string>
#include <vector>

#include "app/apptest.h"
#include "cli/clirun.h"
#include "support/rowname.h"

namespace {

using apptest::WaitUntil;
using apptest::WindowTest;
using zentrelix::test::RowName;

struct VerdictRow {
  std::string name;
  std::string settings;  // the whole ztsettings.ini
  bool runs;
};

class VerdictTest : public WindowTest, public ::testing::WithParamInterface<VerdictRow> {
 protected:
  // The command line's verdict: true when -s FILE alone makes a run.
  bool CliRuns() {
    CliOptions options;
    options.SettingsFile = Folder.File("ztsettings.ini");
    try {
      ResolveSettings(options);
      return true;
    } catch (const UsageError& refusal) {
      FCliRefusal = refusal.what();
      return false;
    }
  }

  // The window's verdict: true when a click on Start starts a run (which is
  // then stopped), false when it shows why not and stays idle.
  bool WindowRuns() {
    OpenWindow();
    Boxes.Forget();  // a warning about the file at start-up is no verdict
    Paste(QStringLiteral("127.0.0.1:1\r\n"));
    Click("Button2");
    const bool started = Button("Button2")->text() == QStringLiteral("Stop");
    if (started) {
      Click("Button2");
      EXPECT_TRUE(WaitUntil([&] { return Button("Button2")->text() == QStringLiteral("Start"); }));
    } else {
      EXPECT_EQ(Boxes.Errors().size(), 1u) << "a refusal says why";
    }
    return started;
  }

  std::string FCliRefusal;
};

TEST_P(VerdictTest, TheWindowAndTheCommandLineAgree) {
  const VerdictRow& row = GetParam();
  Folder.Write("ztsettings.ini", row.settings);
  const bool cli = CliRuns();
  const bool window = WindowRuns();
  EXPECT_EQ(cli, row.runs) << FCliRefusal;
  EXPECT_EQ(window, row.runs);
}

const char kCheck[] = "[check]\r\ncite_url=http://127.0.0.1:9/\r\ncite_url_data=m\r\n";

INSTANTIATE_TEST_SUITE_P(
    Files, VerdictTest,
    ::testing::Values(
        VerdictRow{"Whole", kCheck, true},
        VerdictRow{"ThreadsAWord", std::string(kCheck) + "[setup]\r\nthreads=many\r\n", false},
        VerdictRow{"TimeoutAWord", std::string(kCheck) + "[setup]\r\ntimeout=soon\r\n", false},
        VerdictRow{"TimeoutZero", std::string(kCheck) + "[setup]\r\ntimeout=0\r\n", false},
        VerdictRow{"TimeoutNegative", std::string(kCheck) + "[setup]\r\ntimeout=-5\r\n", false},
        VerdictRow{"NoTestAddress", "[check]\r\ncite_url_data=m\r\n", false},
        VerdictRow{"NoMarker", "[check]\r\ncite_url=http://127.0.0.1:9/\r\n", false},
        VerdictRow{"NoCheckSection", "[setup]\r\nthreads=5\r\n", false},
        VerdictRow{"UnreadableCAFile",
                   std::string(kCheck) + "ca_file=/nonexistent/zentrelix-ca.pem\r\n", false},
        VerdictRow{"FtpTestAddress", "[check]\r\ncite_url=ftp://x\r\ncite_url_data=m\r\n", false},
        VerdictRow{"FtpJudge", "[check]\r\njudge_url=ftp://127.0.0.1/\r\n", false},
        VerdictRow{"AJudgeNeedsNoMarker", "[check]\r\njudge_url=http://127.0.0.1:9/\r\n", true},
        // Attempts that are not a number are reported and counted as 1.
        VerdictRow{"AttemptsAWord", std::string(kCheck) + "[setup]\r\nerror=many\r\n", true},
        VerdictRow{"SignedNumbers",
                   std::string(kCheck) + "[setup]\r\nthreads=+3\r\ntimeout=+900\r\n", true},
        VerdictRow{"HexNumbers", std::string(kCheck) + "[setup]\r\ntimeout=0x3E8\r\n", false}),
    RowName<VerdictRow>);

}  // namespace
