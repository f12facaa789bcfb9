// Runs from the operator's side: Start and its refusals, a run against the
// proxy lab, Stop, the counters, Save and the autosave, closing mid-run.
#include <QElapsedTimer>
#include <QSignalSpy>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "apptest.h"
#include "engine/run/reachwatch.h"
#include "support/lab.h"
#include "support/procview.h"
#include "support/rowname.h"
#include "support/scriptserver.h"
#include "support/wait.h"

namespace {

using apptest::WindowTest;
using zentrelix::test::Lab;
using zentrelix::test::LabOptions;
using zentrelix::test::RowName;
using zentrelix::test::SilentServer;

// Generous: a run in these tests takes well under a second.
constexpr int kRunEndsWithinMs = 30000;

std::set<QString> Lines(const QString& text) {
  const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  return {lines.begin(), lines.end()};
}

class RunTest : public WindowTest {
 protected:
  // Settings pointing the run at the lab's test site.
  void UseLab(const Lab& lab, int threads = 10, int timeoutMs = 3000) {
    Folder.Write("ztsettings.ini", "[setup]\r\nthreads=" + std::to_string(threads) +
                                       "\r\ntimeout=" + std::to_string(timeoutMs) +
                                       "\r\n[check]\r\ncite_url=" + lab.SiteUrl() +
                                       "\r\ncite_url_data=" + lab.Marker() + "\r\n");
  }
  // Settings with a test address and marker that no run here reaches: for
  // runs whose verdicts do not matter (a run refuses to start without them).
  // Threads and timeout are given unless 0.
  void UseAnySite(int threads = 0, int timeoutMs = 0) {
    std::string setup;
    if (threads != 0) setup += "threads=" + std::to_string(threads) + "\r\n";
    if (timeoutMs != 0) setup += "timeout=" + std::to_string(timeoutMs) + "\r\n";
    Folder.Write("ztsettings.ini",
                 (setup.empty() ? "" : "[setup]\r\n" + setup) +
                     "[check]\r\ncite_url=http://127.0.0.1:9/\r\ncite_url_data=marker\r\n");
  }
  // With SOCKS5 selected, checks one good line and waits for the end.
  void RunSocks5ToTheEnd(const QString& line) {
    Click("rSOCKS5");
    Paste(line);
    Click("Button2");
    ASSERT_TRUE(WaitForStart());
  }
  // The save after a run, by the autosave or the close, writes the selected
  // mode's file alone, and says nothing when it succeeds.
  void ExpectSocks5FileAlone(const QString& line) {
    EXPECT_EQ(Folder.Read("socks5.txt"), line.toStdString() + "\r\n");
    EXPECT_FALSE(Folder.Exists("http.txt")) << "only the selected mode's files";
    EXPECT_TRUE(Boxes.ShownBoxes().empty()) << "silently on success";
  }
  // Waits until the progress timer has ticked `ticks` more times.
  bool WaitForTicks(int ticks) {
    QSignalSpy spy(Timer("Timer1"), &QTimer::timeout);
    return apptest::WaitUntil([&] { return spy.count() >= ticks; }, kRunEndsWithinMs);
  }
  static QString Line(const Lab& lab, const char* role) {
    return QString::fromStdString(lab.Endpoint(role).HostPort());
  }
  // A click on Start with `settings` as the settings file (nullptr: none)
  // shows `message` (%1 the file's path) alone and leaves the window idle.
  void ExpectStartRefused(const char* settings, const char* message) {
    Form.reset();
    Boxes.Forget();
    std::filesystem::remove(Folder.File("ztsettings.ini"));
    if (settings != nullptr) Folder.Write("ztsettings.ini", settings);
    OpenWindow();
    Paste(QStringLiteral("127.0.0.1:1"));
    Click("Button2");
    ASSERT_EQ(Boxes.Errors().size(), 1u);
    EXPECT_EQ(Boxes.Errors()[0], QString::fromLatin1(message).arg(
                                     QString::fromStdString(Folder.File("ztsettings.ini"))));
    EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Start"));
    EXPECT_TRUE(Edit("Edit1")->isEnabled());
    EXPECT_FALSE(Timer("Timer1")->isActive());
    EXPECT_FALSE(Timer("SaveFile")->isActive());
  }
  bool WaitForStart(int timeoutMs = kRunEndsWithinMs) {
    return apptest::WaitUntil([&] { return Button("Button2")->text() == QStringLiteral("Start"); },
                              timeoutMs);
  }
};

TEST_F(RunTest, StartWithAnEmptyBoxAsksForProxies) {
  OpenWindow();
  Paste(QStringLiteral("\n"));
  Memo("Memo1")->clear();
  Button("Button3")->setFocus();
  Click("Button2");
  ASSERT_EQ(Boxes.Messages().size(), 1u);
  EXPECT_EQ(Boxes.Messages()[0], QStringLiteral("No Proxies For Check!!!"));
  EXPECT_TRUE(Boxes.Errors().empty());
  EXPECT_TRUE(Memo("Memo1")->hasFocus());
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Start"));
  EXPECT_FALSE(Timer("Timer1")->isActive());
  EXPECT_FALSE(Timer("SaveFile")->isActive());
}

struct RefusedStartRow {
  const char* name;
  const char* box;
  const char* threads;
  const char* timeout;
  const char* message;
};

class RefusedStart : public RunTest, public ::testing::WithParamInterface<RefusedStartRow> {};

TEST_P(RefusedStart, ShowsWhatIsWrongAndStartsNothing) {
  const RefusedStartRow& row = GetParam();
  UseAnySite();
  OpenWindow();
  Memo("Memo2")->setPlainText(QStringLiteral("kept from before"));
  Paste(QString::fromLatin1("127.0.0.1:1"));
  TypeInto("Edit1", QString::fromLatin1(row.threads));
  TypeInto("Edit2", QString::fromLatin1(row.timeout));
  Click("Button2");
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_EQ(Boxes.Errors()[0], QString::fromLatin1(row.message));
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Start"));
  EXPECT_TRUE(Edit("Edit1")->isEnabled());
  EXPECT_TRUE(Edit("Edit2")->isEnabled());
  EXPECT_FALSE(Timer("Timer1")->isActive());
  EXPECT_EQ(Memo("Memo2")->toPlainText(), QStringLiteral("kept from before"));
}

INSTANTIATE_TEST_SUITE_P(
    Window, RefusedStart,
    ::testing::Values(
        RefusedStartRow{"EmptyTimeout", "1", "10", "", "'''' is not a valid integer value"},
        RefusedStartRow{"EmptyThreads", "1", "", "1000", "'''' is not a valid integer value"},
        RefusedStartRow{"TimeoutBeyondIntegers", "1", "10", "99999999999",
                        "''99999999999'' is not a valid integer value"},
        // 0 meant waits and connects without any limit.
        RefusedStartRow{"TimeoutZero", "1", "10", "0",
                        "Timeout must be at least 1 millisecond (it is 0)"},
        RefusedStartRow{"TimeoutZeros", "1", "10", "000",
                        "Timeout must be at least 1 millisecond (it is 0)"}),
    RowName<RefusedStartRow>);

TEST_F(RunTest, StartWithoutTestAddressOrMarkerNamesTheKeyAndStartsNothing) {
  // Such a run would check a whole list and never find a good proxy.
  struct Row {
    const char* name;
    const char* settings;
    const char* message;
  };
  const Row rows[] = {
      {"NoFile", nullptr, "No test address: cite_url in the [check] section of %1 is empty"},
      {"NoMarker", "[check]\r\ncite_url=http://127.0.0.1:9/\r\n",
       "No marker text: cite_url_data in the [check] section of %1 is empty"},
      {"EmptyAddress", "[check]\r\ncite_url=\r\ncite_url_data=m\r\n",
       "No test address: cite_url in the [check] section of %1 is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectStartRefused(row.settings, row.message);
  }
}

// An address from the settings file that the run could not fetch stops the
// start, named without its credentials beside the key to change.
TEST_F(RunTest, StartWithATestAddressOrJudgeThatIsNoWebAddressNamesItAndStartsNothing) {
  struct Row {
    const char* name;
    const char* settings;
    const char* message;
  };
  const Row rows[] = {
      {"FtpTestAddress", "[check]\r\ncite_url=ftp://x\r\ncite_url_data=m\r\n",
       "The test address 'ftp://x' is not an http:// or https:// URL: cite_url in the [check] "
       "section of %1"},
      {"TestAddressWithoutHost", "[check]\r\ncite_url=http://user:secret@/\r\ncite_url_data=m\r\n",
       "The test address 'http:///' names no host: cite_url in the [check] section of %1"},
      {"FtpJudge", "[check]\r\njudge_url=https://127.0.0.1:9/ ftp://judge:secret@127.0.0.1/\r\n",
       "The judge 'ftp://127.0.0.1/' is not an http:// or https:// URL: judge_url in the [check] "
       "section of %1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectStartRefused(row.settings, row.message);
  }
}

// On the plain-http road the proxy can write the judge's whole page: each
// run with such a judge says so once, as it starts, without the judge's
// address (it may carry credentials). Neither judge answers here, so each
// run then ends before its first line, and says why.
TEST_F(RunTest, APlainHttpJudgeIsWarnedOfAtTheStartOfARun) {
  struct Row {
    const char* name;
    const char* judge;
    int warnings;
  };
  const Row rows[] = {
      {"PlainHttp", "http://judgeuser:judgesecret@127.0.0.1:9/", 1},
      {"Https", "https://127.0.0.1:9/", 0},
  };
  const QString warning = QStringLiteral(
      "Warning: the judge is a plain http:// address: a proxy can write the judge's page itself, "
      "exit address and level included; use an https:// judge");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Form.reset();
    Boxes.Forget();
    Folder.Write("ztsettings.ini", std::string("[check]\r\njudge_url=") + row.judge + "\r\n");
    OpenWindow();
    Paste(QStringLiteral("127.0.0.1:1"));
    for (int run = 1; run <= 2; ++run) {
      Click("Button2");
      ASSERT_TRUE(WaitForStart());
      EXPECT_EQ(Boxes.Messages(),
                std::vector<QString>(static_cast<std::size_t>(row.warnings * run), warning));
      EXPECT_EQ(Boxes.Errors(),
                std::vector<QString>(static_cast<std::size_t>(run),
                                     QStringLiteral("Cannot start the check: the judge did not "
                                                    "answer as a judge without a proxy")));
    }
  }
}

// Judges that do not answer when the run starts are left out, each named
// once without its credentials; with none left nothing is checked, and the
// result files of the run before stay as they were, through the autosave
// and the close.
TEST_F(RunTest, DeadJudgesAreLeftOutAndWithoutAnyNothingIsCheckedOrSaved) {
  Lab lab({.socks5 = 1, .refuse = 1, .judge = 1});
  const std::string dead =
      "http://judgeuser:judgesecret@" + lab.Endpoint("refuse").HostPort() + "/";
  const QString shown = QString::fromStdString("http://" + lab.Endpoint("refuse").HostPort() + "/");
  Folder.Write("ztsettings.ini", "[setup]\r\ntimeout=2000\r\n[check]\r\njudge_url=" + dead +
                                     " http://" + lab.Endpoint("judge").HostPort() + "/json\r\n");
  OpenWindow();
  RunSocks5ToTheEnd(Line(lab, "socks5"));
  EXPECT_EQ(Lines(Memo("Memo2")->toPlainText()),
            std::set<QString>{Line(lab, "socks5") + QStringLiteral(" - socks5")});
  // Besides the warning that the judges are plain http.
  const QString dropped =
      QStringLiteral("The judge %1 did not answer as a judge without a proxy and is left out")
          .arg(shown);
  const std::vector<QString> messages = Boxes.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), dropped), 1);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_TRUE(Boxes.Errors().empty());
  Click("Button3");
  const std::string kept = Folder.Read("socks5.txt");
  ASSERT_NE(kept.find(lab.Endpoint("socks5").HostPort()), std::string::npos);

  Form.reset();
  Boxes.Forget();
  Folder.Write("ztsettings.ini", "[check]\r\njudge_url=" + dead + " http://127.0.0.1:9/\r\n");
  OpenWindow();
  RunSocks5ToTheEnd(Line(lab, "socks5"));
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_EQ(Boxes.Errors()[0], QStringLiteral("Cannot start the check: none of the judges "
                                              "answered as a judge without a proxy"));
  for (const auto& box : Boxes.ShownBoxes()) EXPECT_FALSE(box.text.contains("judgesecret"));
  EXPECT_TRUE(Memo("Memo2")->toPlainText().isEmpty());
  EXPECT_FALSE(Timer("SaveFile")->isActive());
  EXPECT_TRUE(Form->close());
  EXPECT_EQ(Folder.Read("socks5.txt"), kept);
}

TEST_F(RunTest, RunAgainstTheLabShowsGoodProxiesAndEndsByItself) {
  Lab lab({.socks5 = 1, .socks4 = 1, .http = 1, .refuse = 1, .badshake = 1});
  UseLab(lab);
  OpenWindow();
  const QString http = Line(lab, "http"), socks4 = Line(lab, "socks4"),
                socks5 = Line(lab, "socks5");
  // An empty line in the box is never checked, yet it counts as checked.
  Paste(http + "\r\n" + Line(lab, "refuse") + "\r\n\r\n" + socks4 + "\r\n" + Line(lab, "badshake") +
        "\r\n" + socks5 + "\r\n");
  ASSERT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 6"));

  Click("Button2");
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Stop"));
  EXPECT_FALSE(Edit("Edit1")->isEnabled());
  EXPECT_FALSE(Edit("Edit2")->isEnabled());
  EXPECT_FALSE(Edit("Edit3")->isEnabled());
  EXPECT_TRUE(Timer("Timer1")->isActive());
  EXPECT_TRUE(Timer("SaveFile")->isActive());

  ASSERT_TRUE(WaitForStart());
  EXPECT_TRUE(Edit("Edit1")->isEnabled());
  EXPECT_TRUE(Edit("Edit3")->isEnabled());
  EXPECT_FALSE(Timer("Timer1")->isActive());
  EXPECT_TRUE(Timer("SaveFile")->isActive()) << "one more autosave follows the end";
  QCoreApplication::processEvents();
  EXPECT_EQ(Lines(Memo("Memo2")->toPlainText()),
            (std::set<QString>{http + " - http", socks4 + " - socks4", socks5 + " - socks5"}));
  EXPECT_EQ(LabelText("Label5"), QStringLiteral("Checked: 6"));
  EXPECT_EQ(LabelText("Label6"), QStringLiteral("Good: 3"));
  EXPECT_EQ(LabelText("Label9"), QStringLiteral("Threads: 0"));
  EXPECT_TRUE(Boxes.ShownBoxes().empty());

  // Save with "HTTP" selected writes http.txt alone.
  Click("rHTTP");
  Click("Button3");
  EXPECT_EQ(Folder.Read("http.txt"), http.toStdString() + "\r\n");
  EXPECT_FALSE(Folder.Exists("socks4.txt"));
  EXPECT_FALSE(Folder.Exists("socks5.txt"));
  ASSERT_EQ(Boxes.Messages().size(), 1u);
  EXPECT_EQ(Boxes.Messages()[0], QStringLiteral("OK! Saved"));

  // "SOCKS(4/5)" writes the two SOCKS files.
  Click("rSOCKS45");
  Click("Button3");
  EXPECT_EQ(Folder.Read("socks4.txt"), socks4.toStdString() + "\r\n");
  EXPECT_EQ(Folder.Read("socks5.txt"), socks5.toStdString() + "\r\n");
}

TEST_F(RunTest, AutosaveWritesOnceMoreAfterTheEndThenRests) {
  Lab lab({.socks5 = 1});
  UseLab(lab);
  OpenWindow();
  // A line with a blank before the host keeps its blank in the file.
  const QString line = QStringLiteral(" ") + Line(lab, "socks5");
  Timer("SaveFile")->setInterval(300);
  RunSocks5ToTheEnd(line);
  ASSERT_TRUE(apptest::WaitUntil([&] { return !Timer("SaveFile")->isActive(); }))
      << "the first tick after the end switches the autosave off";
  ExpectSocks5FileAlone(line);
}

TEST_F(RunTest, ThreadsZeroRunsUntilStopped) {
  UseAnySite();
  OpenWindow();
  Paste(QStringLiteral("127.0.0.1:1\r\n127.0.0.1:2"));
  TypeInto("Edit1", QStringLiteral("0"));
  Click("Button2");
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Stop"));
  ASSERT_TRUE(WaitForTicks(3));
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Stop"));
  EXPECT_EQ(LabelText("Label5"), QStringLiteral("Checked: 0"));
  EXPECT_EQ(LabelText("Label9"), QStringLiteral("Threads: 0"));
  // Clearing the box meanwhile changes nothing for the run, and Stop shows no message.
  Click("Button4");
  Click("Button2");
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Start"));
  EXPECT_FALSE(Timer("Timer1")->isActive());
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
}

TEST_F(RunTest, StartOnABigBoxReadsItBesideTheEventLoop) {
  // Two workers wait on a silent proxy: the run is under way, and stays so.
  SilentServer silent;
  UseAnySite(2, 60000);
  OpenWindow();
  Click("rSOCKS5");
  QString text;
  const QString line = QString::fromStdString(silent.HostPort());
  for (int i = 0; i < TForm1::kBackgroundBoxLines + 1000; ++i) text += line + QLatin1Char('\n');
  Memo("Memo1")->setPlainText(text);
  Click("Button2");
  // The box is being read: the run has not started, and nothing may change
  // the box or start a second reading meanwhile.
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Start"));
  EXPECT_FALSE(Button("Button2")->isEnabled());
  EXPECT_TRUE(Memo("Memo1")->isReadOnly());
  EXPECT_FALSE(Button("Button4")->isEnabled());
  EXPECT_TRUE(Edit("Edit1")->isEnabled());

  ASSERT_TRUE(
      apptest::WaitUntil([&] { return Button("Button2")->text() == QStringLiteral("Stop"); }));
  EXPECT_TRUE(Button("Button2")->isEnabled());
  EXPECT_FALSE(Memo("Memo1")->isReadOnly()) << "the box is the operator's again during the run";
  EXPECT_TRUE(Button("Button4")->isEnabled());
  EXPECT_FALSE(Edit("Edit1")->isEnabled());
  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return LabelText("Label5") == QStringLiteral("Checked: 2"); }, kRunEndsWithinMs))
      << "the workers took lines from what was read";
  Click("Button2");
  ASSERT_TRUE(WaitForStart());
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
}

TEST_F(RunTest, StopCutsTheFetchesInFlightAndTheWindowStaysLive) {
  // Two workers wait on silent proxies with a timeout of a minute. Stop
  // hands control back at once, the button says the run is stopping and
  // takes no click, and the window goes on handling events meanwhile.
  SilentServer silent;
  UseAnySite(10, 60000);
  OpenWindow();
  Click("rSOCKS5");
  Paste(QString::fromStdString(silent.HostPort() + "\n" + silent.HostPort()));
  Click("Button2");
  // Both fetches have sent their greeting and wait for the answer.
  ASSERT_TRUE(apptest::WaitUntil([&] { return silent.Spoken() == 2; }, kRunEndsWithinMs));

  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(2);
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start();
  QElapsedTimer clock;
  clock.start();
  Click("Button2");
  const qint64 clickMs = clock.elapsed();
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Stopping..."));
  EXPECT_FALSE(Button("Button2")->isEnabled()) << "no Start before the workers have ended";
  EXPECT_EQ(Form->Button2Tag(), 1);
  EXPECT_FALSE(Timer("Timer1")->isActive());
  Click("Button2");  // a click meanwhile changes nothing
  const int ticksBefore = ticks;
  ASSERT_TRUE(WaitForStart()) << "the workers did not end after Stop";
  const qint64 stopMs = clock.elapsed();
  ticker.stop();
  EXPECT_GT(ticks, ticksBefore) << "the window handled events while the workers ended";
  EXPECT_TRUE(Button("Button2")->isEnabled());
  EXPECT_EQ(Form->Button2Tag(), 0);
  EXPECT_TRUE(Edit("Edit2")->isEnabled());
  EXPECT_TRUE(Memo("Memo2")->toPlainText().isEmpty());
  std::printf(
      "Stop with 2 workers on silent proxies, timeout 60000 ms: click returned in %lld ms, "
      "idle after %lld ms, %d timer ticks of 2 ms handled meanwhile\n",
      static_cast<long long>(clickMs), static_cast<long long>(stopMs), ticks);
}

TEST_F(RunTest, CheckedCountsTheLinesTheRunTookWhateverTheBoxHolds) {
  // Three lines on silent proxies; the box is cleared during the run. The
  // count was once the box's lines minus those left: 0 - 3 + 1.
  SilentServer silent;
  UseAnySite(1, 60000);
  OpenWindow();
  const QString line = QString::fromStdString(silent.HostPort());
  Paste(line + "\n" + line + "\n" + line);
  Click("Button2");
  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return LabelText("Label5") == QStringLiteral("Checked: 1"); }, kRunEndsWithinMs));
  Click("Button4");
  EXPECT_EQ(LabelText("Label5"), QStringLiteral("Checked: 0")) << "Clear shows 0 at once";
  ASSERT_TRUE(WaitForTicks(3));
  EXPECT_EQ(LabelText("Label5"), QStringLiteral("Checked: 1"));
  Click("Button2");
  ASSERT_TRUE(WaitForStart());
  EXPECT_EQ(LabelText("Label5"), QStringLiteral("Checked: 1")) << "the last tick's value stays";
}

TEST_F(RunTest, LinesWithoutAHostAreNotFoundGood) {
  // The lab's site answers good; without a host the fetch went to it
  // directly and every kind was "good" with no proxy at all.
  Lab lab(LabOptions{});
  UseLab(lab);
  OpenWindow();
  const QString port = QString::number(lab.Endpoint("site").port);
  Paste(QStringLiteral("   \n\t\n:") + port + QStringLiteral("\n :") + port);
  Click("Button2");
  ASSERT_TRUE(WaitForStart());
  QCoreApplication::processEvents();
  EXPECT_EQ(Memo("Memo2")->toPlainText(), QString());
  EXPECT_EQ(LabelText("Label5"), QStringLiteral("Checked: 4"));
}

TEST_F(RunTest, ModeClickDuringARunChangesModeAndFile) {
  UseAnySite();
  OpenWindow();
  Paste(QStringLiteral("127.0.0.1:1"));
  TypeInto("Edit1", QStringLiteral("0"));
  Click("Button2");
  ASSERT_EQ(Button("Button2")->text(), QStringLiteral("Stop"));
  Click("rSOCKS4");
  EXPECT_EQ(Form->Mode(), CheckMode::SOCKS4);
  EXPECT_NE(Settings().find("ch_type=2"), std::string::npos) << Settings();
  Click("Button2");
}

TEST_F(RunTest, ClosingDuringARunStopsItThenWritesTheSettings) {
  SilentServer silent;
  UseAnySite(10, 60000);
  OpenWindow();
  Paste(QString::fromStdString(silent.HostPort() + "\n" + silent.HostPort()));
  Click("Button2");
  ASSERT_EQ(Button("Button2")->text(), QStringLiteral("Stop"));
  // Both workers are in their fetches, waiting for an answer.
  ASSERT_TRUE(apptest::WaitUntil([&] { return silent.Spoken() == 2; }, kRunEndsWithinMs));
  Form->close();
  // The close is done once the cut workers have ended, long before the timeout.
  ASSERT_TRUE(apptest::WaitUntil([&] { return !Form->isVisible(); }, kRunEndsWithinMs));
  EXPECT_EQ(Form->Button2Tag(), 0);
  EXPECT_NE(Settings().find("timeout=60000"), std::string::npos) << Settings();
  EXPECT_TRUE(Folder.Exists("http.txt")) << "the results were saved on the way out";
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
}

TEST_F(RunTest, ClosingSavesTheVerdictsTheAutosaveHasNotWrittenYet) {
  Lab lab({.socks5 = 1});
  UseLab(lab);
  OpenWindow();
  const QString line = Line(lab, "socks5");
  RunSocks5ToTheEnd(line);
  ASSERT_FALSE(Folder.Exists("socks5.txt")) << "the autosave's first tick is 15 s away";
  EXPECT_TRUE(Form->close());
  ExpectSocks5FileAlone(line);
}

TEST_F(RunTest, ClosingWhenTheResultsCannotBeSavedKeepsTheWindowOpen) {
  UseAnySite();
  OpenWindow();
  Click("rHTTP");
  Paste(QStringLiteral("127.0.0.1:1"));
  TypeInto("Edit1", QStringLiteral("0"));
  Click("Button2");
  Click("Button2");
  ASSERT_EQ(Button("Button2")->text(), QStringLiteral("Start"));
  std::filesystem::create_directory(Folder.File("http.txt"));
  EXPECT_FALSE(Form->close());
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_TRUE(Boxes.Errors()[0].startsWith(QStringLiteral("Cannot create file \"") +
                                           QString::fromStdString(Folder.File("http.txt"))));
  EXPECT_TRUE(Form->isVisible());
  EXPECT_EQ(Settings().find("threads=0"), std::string::npos)
      << "the settings wait for the next try";
  std::filesystem::remove(Folder.File("http.txt"));
  EXPECT_TRUE(Form->close());
  EXPECT_EQ(Folder.Read("http.txt"), "");
  EXPECT_NE(Settings().find("threads=0"), std::string::npos) << Settings();
}

TEST_F(RunTest, ClosingWithoutAnyRunLeavesTheResultFilesAlone) {
  // The lists are empty then: writing them would wipe the lists an earlier run saved.
  OpenWindow();
  Folder.Write("http.txt", "1.2.3.4:80\r\n");
  EXPECT_TRUE(Form->close());
  EXPECT_EQ(Folder.Read("http.txt"), "1.2.3.4:80\r\n");
}

TEST_F(RunTest, SaveBeforeAnyRunCreatesThreeEmptyFiles) {
  OpenWindow();
  Folder.Write("socks4.txt", "old\r\n");
  Click("Button3");
  for (const char* name : {"http.txt", "socks4.txt", "socks5.txt"}) {
    EXPECT_TRUE(Folder.Exists(name)) << name;
    EXPECT_EQ(Folder.Read(name), "") << name;
  }
  ASSERT_EQ(Boxes.Messages().size(), 1u);
  EXPECT_EQ(Boxes.Messages()[0], QStringLiteral("OK! Saved"));
}

TEST_F(RunTest, SaveThatCannotCreateAFileStopsThereWithoutOkSaved) {
  OpenWindow();
  std::filesystem::create_directory(Folder.File("socks4.txt"));
  Folder.Write("socks5.txt", "before\r\n");
  Click("Button3");
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_TRUE(Boxes.Errors()[0].startsWith(QStringLiteral("Cannot create file \"") +
                                           QString::fromStdString(Folder.File("socks4.txt")) +
                                           QStringLiteral("\". ")))
      << Boxes.Errors()[0].toStdString();
  EXPECT_TRUE(Boxes.Messages().empty()) << "no \"OK! Saved\" after a failure";
  EXPECT_EQ(Folder.Read("http.txt"), "") << "the file before it was written";
  EXPECT_EQ(Folder.Read("socks5.txt"), "before\r\n") << "the file after it was not";
  // The window stays usable: the next save with another mode goes through.
  Click("rHTTP");
  Click("Button3");
  EXPECT_EQ(Boxes.Messages().size(), 1u);
}

TEST_F(RunTest, AutosaveFailingBehindAnOpenErrorBoxDoesNotStackBoxes) {
  UseAnySite();
  OpenWindow();
  std::filesystem::create_directory(Folder.File("http.txt"));
  int open = 0, deepest = 0;
  Boxes.WhileErrorShown = [&] {
    ++open;
    deepest = std::max(deepest, open);
    QTest::qWait(250);  // the operator takes a while to answer
    --open;
  };
  Paste(QStringLiteral("127.0.0.1:1"));
  TypeInto("Edit1", QStringLiteral("0"));
  Timer("SaveFile")->setInterval(40);
  Click("Button2");
  ASSERT_TRUE(apptest::WaitUntil([&] { return Boxes.Errors().size() >= 3; }, kRunEndsWithinMs));
  // A tick never comes while the handler of the one before is still showing
  // its box, so boxes never pile up behind an unattended window.
  EXPECT_EQ(deepest, 1) << "each box is answered before the next one appears";
  EXPECT_TRUE(Boxes.Errors()[0].startsWith(QStringLiteral("Cannot create file \"")));
  Boxes.WhileErrorShown = nullptr;
  Click("Button2");
}

// While the run still fetches its judge without a proxy, nothing has been
// checked: the autosave leaves the files of the run before alone, since a
// run that no judge answers would leave them emptied.
TEST_F(RunTest, NoAutosaveWhileTheJudgeIsFetchedBeforeTheFirstLine) {
  SilentServer judge;
  Folder.Write("socks5.txt", "127.0.0.9:1080\r\n");
  Folder.Write("ztsettings.ini", "[setup]\r\ntimeout=20000\r\n[check]\r\njudge_url=http://" +
                                     judge.HostPort() + "/\r\n");
  OpenWindow();
  Click("rSOCKS5");
  Paste(QStringLiteral("127.0.0.1:1"));
  Timer("SaveFile")->setInterval(40);
  QSignalSpy autosaves(Timer("SaveFile"), &QTimer::timeout);
  Click("Button2");
  ASSERT_TRUE(apptest::WaitUntil([&] { return judge.Spoken() > 0 && autosaves.count() >= 3; },
                                 kRunEndsWithinMs));
  EXPECT_EQ(Folder.Read("socks5.txt"), "127.0.0.9:1080\r\n");
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Stop"));
  Click("Button2");
  ASSERT_TRUE(WaitForStart());
}

TEST_F(RunTest, AResultLineHandedOverBeforeANewStartDoesNotSurviveIt) {
  Lab lab({.http = 1});
  UseLab(lab);
  OpenWindow();
  Click("rHTTP");
  Paste(Line(lab, "http"));
  const std::set<pid_t> before = zentrelix::test::ThreadIds();
  Click("Button2");
  std::set<pid_t> workers;
  // The run's watch on our own reach lives until the run ends; only the
  // worker is waited for here.
  for (const pid_t id : zentrelix::test::ThreadIds())
    if (before.count(id) == 0 && zentrelix::test::ThreadName(id) != kReachWatchThreadName)
      workers.insert(id);
  ASSERT_FALSE(workers.empty());
  // The worker proves the proxy good, hands its line over and ends while
  // the window runs no events (this thread waits without them); Stop and
  // a new Start follow before the window has run them, so the old line is
  // still on its way.
  ASSERT_TRUE(zentrelix::test::WaitUntil([&] {
    const std::set<pid_t> alive = zentrelix::test::ThreadIds();
    return std::none_of(workers.begin(), workers.end(),
                        [&](pid_t id) { return alive.count(id) != 0; });
  })) << "the worker did not end";
  Click("Button2");
  ASSERT_EQ(Button("Button2")->text(), QStringLiteral("Start"));
  Click("Button3");  // Save: the run's verdict, which the box has not shown
  ASSERT_EQ(Folder.Read("http.txt"), Line(lab, "http").toStdString() + "\r\n");
  ASSERT_TRUE(Memo("Memo2")->toPlainText().isEmpty()) << "the line was shown before the Start";
  Boxes.Forget();
  Click("Button2");
  ASSERT_TRUE(WaitForStart());
  QCoreApplication::processEvents();
  EXPECT_EQ(Memo("Memo2")->toPlainText(), Line(lab, "http") + " - http")
      << "only the new run's line is in the results box";
}

}  // namespace
