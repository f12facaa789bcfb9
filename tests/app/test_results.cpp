// The results window from the operator's side: the ways it opens, the table
// filling during a run, and sorting, filtering, copying, exporting and
// masking on records whose figures are known in advance.
#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTableView>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>
#include <variant>

#include <sys/stat.h>
#include <unistd.h>

#include "app/resultsmodel.h"
#include "app/resultswindow.h"
#include "apptest.h"
#include "engine/report/recordformat.h"
#include "files/wholefile.h"
#include "support/lab.h"
#include "support/scopedvariable.h"
#include "support/testgeodb.h"

namespace {

using apptest::WindowTest;
using zentrelix::test::GeoDbWriterUnavailable;
using zentrelix::test::Lab;
using zentrelix::test::LabOptions;
using zentrelix::test::WriteGeoDb;

constexpr int kRunEndsWithinMs = 30000;

CheckRecord Good(const char* line, ProxyKind kind, int latencyMs, Anonymity level,
                 const char* exitIp) {
  CheckRecord record;
  record.Line = line;
  record.Kind = kind;
  record.LatencyMs = latencyMs;
  record.FirstByteMs = latencyMs / 2;
  record.Judged = true;
  record.Level = level;
  record.ExitIp = exitIp;
  record.EntryPlace.Country = "DE";
  return record;
}

CheckRecord NotGood(const char* line, ProxyKind kind, FailReason reason, int status,
                    const char* error) {
  CheckRecord record;
  record.Line = line;
  record.Kind = kind;
  record.Judged = true;
  record.Reason = reason;
  record.Status = status;
  record.Error = error;
  return record;
}

class ResultsTest : public WindowTest {
 protected:
  ResultsWindow* Results() const { return Form->findChild<ResultsWindow*>("ResultsWindow"); }
  template <typename W>
  W* InResults(const char* name) const {
    W* widget = Results()->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << "no control named " << name;
    return widget;
  }
  QTableView* Table() const { return InResults<QTableView>("ResultsTable"); }
  // The texts of a column from top to bottom, as the table shows them.
  QStringList Column(int column) const {
    const QAbstractItemModel* shown = Table()->model();
    QStringList texts;
    for (int row = 0; row < shown->rowCount(); ++row)
      texts << shown->index(row, column).data().toString();
    return texts;
  }
  bool OpenResults() {
    QTest::keyClick(Form.get(), Qt::Key_R, Qt::ControlModifier);
    return Results() != nullptr && QTest::qWaitForWindowExposed(Results());
  }
  // The run of a judged check with one of each kind of verdict, handed to
  // the window as the relay hands a run's records.
  void FillWithKnownRecords() {
    Form->Results().BeginRun(true);
    std::vector<CheckRecord> records{
        Good("1.1.1.1:1080", ProxyKind::SOCKS5, 100, Anonymity::Elite, "9.9.9.1"),
        Good("bob:s3cret@2.2.2.2:1080", ProxyKind::SOCKS4, 1000, Anonymity::Anonymous, "9.9.9.2"),
        Good("3.3.3.3:3128", ProxyKind::HTTP, 90, Anonymity::Transparent, "9.9.9.3"),
        NotGood("4.4.4.4:8080", ProxyKind::HTTP, FailReason::Refused, 0,
                "10061 Connection refused"),
        NotGood("5.5.5.5:1080:alice:pa55", ProxyKind::SOCKS5, FailReason::AuthFailed, 0,
                "the proxy turned the credentials down"),
    };
    // Where the judge saw two of them exit; the others are filed under
    // their entry's country.
    records[0].ExitPlace.Country = "NL";
    records[1].ExitPlace.Country = "FR";
    records[3].EntryPlace.Country = "PL";
    Form->Results().Append(records);
    Form->Results().EndRun();
  }
  // Selects the rows shown at these places.
  void Select(std::initializer_list<int> rows) {
    Table()->clearSelection();
    for (const int row : rows)
      Table()->selectionModel()->select(Table()->model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Opens the table's menu over its first row and triggers the action.
  void TableMenuAction(const char* name) {
    const QPoint at(5, Table()->rowViewportPosition(0) + 2);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, Table()->viewport()->mapToGlobal(at));
    QApplication::sendEvent(Table()->viewport(), &event);
    auto* menu = Results()->findChild<QMenu*>("ResultsMenu");
    ASSERT_NE(menu, nullptr);
    auto* action = menu->findChild<QAction*>(QString::fromLatin1(name));
    if (action == nullptr) {
      for (QAction* each : menu->actions())
        if (each->objectName() == QString::fromLatin1(name)) action = each;
    }
    ASSERT_NE(action, nullptr) << name;
    ASSERT_TRUE(action->isEnabled()) << name;
    action->trigger();
    menu->close();
  }
};

struct OpenWay {
  const char* name;
  std::function<void(TForm1&, QPlainTextEdit&)> open;
};

TEST_F(ResultsTest, OpensFromTheGoodBoxMenuADoubleClickOnItAndTheShortcut) {
  const OpenWay ways[] = {
      {"good box menu",
       [](TForm1&, QPlainTextEdit& goodBox) {
         const QPoint at(10, 10);
         QContextMenuEvent event(QContextMenuEvent::Mouse, at, goodBox.viewport()->mapToGlobal(at));
         QApplication::sendEvent(goodBox.viewport(), &event);
         auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
         ASSERT_NE(menu, nullptr);
         auto* action = menu->findChild<QAction*>(QStringLiteral("ShowResults"));
         ASSERT_NE(action, nullptr);
         EXPECT_EQ(action->text(), QStringLiteral("Results window"));
         EXPECT_EQ(action->shortcut(), QKeySequence(QStringLiteral("Ctrl+R")));
         // The box's own entries stay.
         EXPECT_GT(menu->actions().size(), 2);
         action->trigger();
         menu->close();
       }},
      {"double-click on the good box",
       [](TForm1&, QPlainTextEdit& goodBox) {
         QTest::mouseDClick(goodBox.viewport(), Qt::LeftButton);
       }},
      {"Ctrl+R", [](TForm1& form,
                    QPlainTextEdit&) { QTest::keyClick(&form, Qt::Key_R, Qt::ControlModifier); }},
  };
  for (const OpenWay& way : ways) {
    SCOPED_TRACE(way.name);
    OpenWindow();
    const QSize mainSize = Form->size();
    EXPECT_EQ(Results(), nullptr);
    way.open(*Form, *Memo("Memo2"));
    ASSERT_TRUE(apptest::WaitUntil([&] { return Results() != nullptr && Results()->isVisible(); }));
    EXPECT_TRUE(Results()->isWindow());
    EXPECT_EQ(Form->size(), mainSize) << "the main window keeps its layout";
    Form.reset();
  }
}

TEST_F(ResultsTest, TheTableFillsDuringARunWithEveryKindOfEveryLine) {
  Lab lab({.socks5 = 1, .refuse = 1, .silent = 1});
  Folder.Write("ztsettings.ini", "[setup]\r\nthreads=10\r\ntimeout=1500\r\n[check]\r\ncite_url=" +
                                     lab.SiteUrl() + "\r\ncite_url_data=" + lab.Marker() + "\r\n");
  OpenWindow();
  ASSERT_TRUE(OpenResults());
  const QString good = QString::fromStdString(lab.Endpoint("socks5").HostPort());
  const QString refused = QString::fromStdString(lab.Endpoint("refuse").HostPort());
  const QString silent = QString::fromStdString(lab.Endpoint("silent").HostPort());
  Paste(good + "\n" + refused + "\n:8080\n" + silent);
  Click("Button2");

  // The silent proxy holds the run for a Timeout a kind; the other lines'
  // verdicts are in the table before it ends.
  ASSERT_TRUE(
      apptest::WaitUntil([&] { return Table()->model()->rowCount() >= 7; }, kRunEndsWithinMs));
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Stop")) << "the run still goes on";
  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return InResults<QLabel>("Pace")->text().contains(QStringLiteral("left")); },
      kRunEndsWithinMs));

  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return Button("Button2")->text() == QStringLiteral("Start"); }, kRunEndsWithinMs));
  ASSERT_EQ(Table()->model()->rowCount(), 12);
  std::multiset<std::pair<QString, QString>> verdicts;
  const QStringList lines = Column(ResultsModel::ProxyColumn);
  const QStringList statuses = Column(ResultsModel::StatusColumn);
  const QStringList reasons = Column(ResultsModel::ReasonColumn);
  const QStringList kinds = Column(ResultsModel::KindColumn);
  for (int row = 0; row < lines.size(); ++row)
    verdicts.insert({lines[row] + QStringLiteral(" ") + kinds[row],
                     statuses[row] + QStringLiteral(" ") + reasons[row]});
  const std::multiset<std::pair<QString, QString>> expected = {
      {good + " socks5", "good "},
      {good + " socks4", "not good closed"},
      {good + " http", "not good closed"},
      {refused + " socks5", "not good refused"},
      {refused + " socks4", "not good refused"},
      {refused + " http", "not good refused"},
      {":8080 socks5", "not good bad-line"},
      {":8080 socks4", "not good bad-line"},
      {":8080 http", "not good bad-line"},
      {silent + " socks5", "not good timeout"},
      {silent + " socks4", "not good timeout"},
      {silent + " http", "not good timeout"},
  };
  EXPECT_EQ(verdicts, expected);
  EXPECT_EQ(InResults<QLabel>("Summary")->text(),
            QStringLiteral("Good: 1 (1 socks5); not good: 11 (3 bad-line, 3 refused, 3 timeout, "
                           "2 closed)"));
  const auto* progress = InResults<QProgressBar>("RunProgress");
  EXPECT_EQ(progress->value(), 4);
  EXPECT_EQ(progress->maximum(), 4);
  EXPECT_TRUE(InResults<QLabel>("Pace")->text().endsWith(QStringLiteral("done")))
      << InResults<QLabel>("Pace")->text().toStdString();
  // The good box shows what it always has.
  EXPECT_EQ(Memo("Memo2")->toPlainText(), good + " - socks5");
}

TEST_F(ResultsTest, SortsByFiguresAsNumbersAndFilters) {
  OpenWindow();
  FillWithKnownRecords();
  ASSERT_TRUE(OpenResults());
  QHeaderView* header = Table()->horizontalHeader();
  const int latency = ResultsModel::LatencyColumn;
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(latency) + 5, header->height() / 2));
  EXPECT_EQ(Column(latency), (QStringList{"90", "100", "1000", "", ""}))
      << "numbers as numbers, a record without a figure last";

  const auto choose = [&](const char* box, int item) {
    InResults<QComboBox>(box)->setCurrentIndex(item);
  };
  choose("StatusFilter", 1);
  EXPECT_EQ(Table()->model()->rowCount(), 3);
  choose("StatusFilter", 2);
  EXPECT_EQ(Column(ResultsModel::ReasonColumn), (QStringList{"refused", "auth-failed"}));
  choose("StatusFilter", 0);
  choose("KindFilter", 1);  // socks5
  EXPECT_EQ(Column(ResultsModel::KindColumn), (QStringList{"socks5", "socks5"}));
  choose("KindFilter", 0);
  choose("AnonymityFilter", 2);  // anonymous
  EXPECT_EQ(Column(ResultsModel::ExitColumn), (QStringList{"9.9.9.2"}));
  choose("AnonymityFilter", 0);
  EXPECT_EQ(Column(ResultsModel::CountryColumn), (QStringList{"DE", "NL", "FR", "PL", ""}));
  InResults<QLineEdit>("CountryFilter")->setText(QStringLiteral("de, pl"));
  EXPECT_EQ(Column(ResultsModel::ProxyColumn), (QStringList{"3.3.3.3:3128", "4.4.4.4:8080"}));
  InResults<QLineEdit>("CountryFilter")->clear();
  InResults<QLineEdit>("TextFilter")->setText(QStringLiteral("CONNECTION"));
  EXPECT_EQ(Column(ResultsModel::ProxyColumn), (QStringList{"4.4.4.4:8080"}));
  InResults<QLineEdit>("TextFilter")->clear();
  EXPECT_EQ(Table()->model()->rowCount(), 5);
  EXPECT_EQ(InResults<QLabel>("Summary")->text(),
            QStringLiteral("Good: 3 (1 socks5, 1 socks4, 1 http); not good: 2 (1 refused, 1 "
                           "auth-failed)"));
}

// Whichever way a column is sorted, the cells it has come first in that
// order and the empty ones after them.
TEST_F(ResultsTest, SortingEitherWayPutsEmptyCellsLast) {
  OpenWindow();
  FillWithKnownRecords();
  ASSERT_TRUE(OpenResults());
  struct Case {
    ResultsModel::Column column;
    QStringList ascending;
    QStringList descending;
  };
  const Case cases[] = {
      {ResultsModel::LatencyColumn, {"90", "100", "1000", "", ""}, {"1000", "100", "90", "", ""}},
      {ResultsModel::AttemptColumn, {"1", "1", "1", "", ""}, {"1", "1", "1", "", ""}},
      {ResultsModel::SharedExitColumn, {"1", "1", "1", "", ""}, {"1", "1", "1", "", ""}},
      {ResultsModel::ExitColumn,
       {"9.9.9.1", "9.9.9.2", "9.9.9.3", "", ""},
       {"9.9.9.3", "9.9.9.2", "9.9.9.1", "", ""}},
      {ResultsModel::CountryColumn, {"DE", "FR", "NL", "PL", ""}, {"PL", "NL", "FR", "DE", ""}},
      {ResultsModel::ReasonColumn,
       {"auth-failed", "refused", "", "", ""},
       {"refused", "auth-failed", "", "", ""}},
      {ResultsModel::AnonymityColumn,
       {"anonymous", "elite", "transparent", "", ""},
       {"transparent", "elite", "anonymous", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    Table()->sortByColumn(c.column, Qt::AscendingOrder);
    EXPECT_EQ(Column(c.column), c.ascending);
    Table()->sortByColumn(c.column, Qt::DescendingOrder);
    EXPECT_EQ(Column(c.column), c.descending);
  }
}

// A gateway listed on several ports exits from one address: the table
// counts the good lines of each exit, and the summary names the most shared.
TEST_F(ResultsTest, CountsTheGoodLinesThatShareAnExit) {
  OpenWindow();
  ASSERT_TRUE(OpenResults());
  Form->Results().BeginRun(true);
  std::vector<CheckRecord> first{
      Good("1.1.1.1:1080", ProxyKind::SOCKS5, 100, Anonymity::Elite, "9.9.9.1"),
      Good("1.1.1.1:1081", ProxyKind::SOCKS5, 110, Anonymity::Elite, "9.9.9.1"),
      Good("3.3.3.3:3128", ProxyKind::HTTP, 90, Anonymity::Transparent, "9.9.9.3"),
  };
  Form->Results().Append(first);
  std::vector<CheckRecord> second{
      Good("1.1.1.1:1082", ProxyKind::HTTP, 120, Anonymity::Elite, "9.9.9.1"),
      Good("3.3.3.3:3129", ProxyKind::HTTP, 95, Anonymity::Transparent, "9.9.9.3"),
      NotGood("1.1.1.1:1083", ProxyKind::HTTP, FailReason::Timeout, 0, "10060 timed out"),
  };
  Form->Results().Append(second);
  Form->Results().EndRun();
  // Rows shown before the later lines arrived show the whole run's count.
  EXPECT_EQ(Column(ResultsModel::SharedExitColumn), (QStringList{"3", "3", "2", "3", "2", ""}));
  Table()->sortByColumn(ResultsModel::SharedExitColumn, Qt::AscendingOrder);
  EXPECT_EQ(Column(ResultsModel::SharedExitColumn), (QStringList{"2", "2", "3", "3", "3", ""}));
  EXPECT_EQ(InResults<QLabel>("Summary")->text(),
            QStringLiteral("Good: 5 (2 socks5, 3 http); not good: 1 (1 timeout); shared exits: "
                           "9.9.9.1 (3 lines), 9.9.9.3 (2 lines)"));
}

// While the engine has paused for our own reach, the pace line says so
// instead of a time left that means nothing.
TEST_F(ResultsTest, SaysWhenOurOwnConnectionIsLost) {
  OpenWindow();
  ASSERT_TRUE(OpenResults());
  Form->Results().BeginRun(false);
  Form->Results().SetOwnReach(true, 0);
  Form->Results().SetProgress(10, 2, 100);
  EXPECT_EQ(InResults<QLabel>("Pace")->text(), QStringLiteral("own connection lost, waiting"));
  Form->Results().SetOwnReach(false, 7);
  Form->Results().SetProgress(20, 2, 100);
  EXPECT_TRUE(InResults<QLabel>("Pace")->text().endsWith(QStringLiteral(", 7 checked again")))
      << InResults<QLabel>("Pace")->text().toStdString();
}

// Stopped, the pace line says so and what the run left, not "done".
TEST_F(ResultsTest, AfterStopThePaceLineCountsTheLinesNeverTaken) {
  Lab lab({.silent = 1});
  Folder.Write("ztsettings.ini", "[setup]\r\nthreads=2\r\ntimeout=20000\r\n[check]\r\ncite_url=" +
                                     lab.SiteUrl() + "\r\ncite_url_data=" + lab.Marker() + "\r\n");
  OpenWindow();
  ASSERT_TRUE(OpenResults());
  Click("rSOCKS5");
  const QString silent = QString::fromStdString(lab.Endpoint("silent").HostPort());
  struct Case {
    int lines;
    QString said;
  };
  // Two workers hold a silent line each until the stop.
  for (const Case& c : {Case{5, QStringLiteral(", stopped, 3 lines never taken")},
                        Case{3, QStringLiteral(", stopped, 1 line never taken")}}) {
    SCOPED_TRACE(c.lines);
    QStringList lines;
    for (int i = 0; i < c.lines; ++i) lines << silent;
    Memo("Memo1")->setPlainText(lines.join(QStringLiteral("\n")));
    // The count of this run: the label holds the last run's until the
    // progress timer's first tick.
    QSignalSpy ticks(Timer("Timer1"), &QTimer::timeout);
    Click("Button2");
    ASSERT_EQ(Button("Button2")->text(), QStringLiteral("Stop"));
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return ticks.count() > 0 && LabelText("Label5") == QStringLiteral("Checked: 2"); },
        kRunEndsWithinMs));
    Click("Button2");
    ASSERT_TRUE(apptest::WaitUntil(
        [&] { return Button("Button2")->text() == QStringLiteral("Start"); }, kRunEndsWithinMs));
    const QString pace = InResults<QLabel>("Pace")->text();
    EXPECT_TRUE(pace.endsWith(c.said)) << pace.toStdString();
    EXPECT_FALSE(pace.contains(QStringLiteral("done"))) << pace.toStdString();
  }
}

// Counts read as words: one line, one fetch; and what a run came to.
TEST_F(ResultsTest, ThePaceLineWordsItsCounts) {
  using Pace = ResultsModel::Pace;
  const auto pace = [](double rate, bool running, std::function<void(Pace&)> more = {}) {
    Pace p;
    p.LinesPerSecond = rate;
    p.Running = running;
    p.QueueSize = 10;
    if (more) more(p);
    return p;
  };
  const std::pair<Pace, QString> cases[] = {
      {pace(1, true), "1 line/s"},
      {pace(0.6, true), "1 line/s"},
      {pace(0.2, true), "0 lines/s"},
      {pace(2, true), "2 lines/s"},
      {pace(1, false), "1 line/s, done"},
      {pace(3, false, [](Pace& p) { p.Untaken = 1; }), "3 lines/s, stopped, 1 line never taken"},
      {pace(3, false, [](Pace& p) { p.Untaken = 7; }), "3 lines/s, stopped, 7 lines never taken"},
      {pace(3, false, [](Pace& p) { p.Untaken = 0; }), "3 lines/s, stopped, every line taken"},
      {pace(1, true, [](Pace& p) { p.OurSideFailures = 1; }),
       "1 line/s, 1 fetch again (our side short)"},
      {pace(1, true, [](Pace& p) { p.OurSideFailures = 4; }),
       "1 line/s, 4 fetches again (our side short)"},
  };
  for (const auto& [given, said] : cases) EXPECT_EQ(ResultsWindow::PaceText(given), said);
}

TEST_F(ResultsTest, CredentialsAreMaskedUntilTheOperatorAsks) {
  OpenWindow();
  FillWithKnownRecords();
  ASSERT_TRUE(OpenResults());
  const QStringList masked = Column(ResultsModel::ProxyColumn);
  EXPECT_TRUE(masked.contains(QStringLiteral("bob:***@2.2.2.2:1080")));
  EXPECT_TRUE(masked.contains(QStringLiteral("5.5.5.5:1080:alice:***")));
  for (const QString& line : masked) EXPECT_FALSE(line.contains(QStringLiteral("s3cret")));
  InResults<QLineEdit>("TextFilter")->setText(QStringLiteral("s3cret"));
  EXPECT_EQ(Table()->model()->rowCount(), 0) << "a hidden password finds no row";

  InResults<QCheckBox>("ShowCredentials")->setChecked(true);
  EXPECT_EQ(Column(ResultsModel::ProxyColumn), (QStringList{"bob:s3cret@2.2.2.2:1080"}));
}

TEST_F(ResultsTest, CopiesTheSelectedRowsInEachForm) {
  OpenWindow();
  FillWithKnownRecords();
  ASSERT_TRUE(OpenResults());
  Select({1, 4});  // the SOCKS4 line with credentials, and the one with a wrong password
  struct Copy {
    const char* action;
    QString expected;
  };
  const Copy copies[] = {
      {"CopyResultLines",
       "bob:s3cret@2.2.2.2:1080 - socks4\n"
       "# not good 5.5.5.5:1080:alice:pa55 - socks5: auth-failed (the proxy turned the "
       "credentials down)\n"},
      {"CopyUrls", "socks4://bob:s3cret@2.2.2.2:1080\nsocks5://alice:pa55@5.5.5.5:1080\n"},
      {"CopyCsv",
       "proxy,kind,latency_ms,first_byte_ms,attempt,exit_ip,anonymity,exit_shared,exits_elsewhere,"
       "status,reason,code,error\n"
       "bob:s3cret@2.2.2.2:1080,socks4,1000,500,1,9.9.9.2,anonymous,1,,good,,,\n"
       "5.5.5.5:1080:alice:pa55,socks5,0,0,1,,unknown,,,not-good,auth-failed,,the proxy turned "
       "the credentials down\n"},
  };
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.action);
    QApplication::clipboard()->clear();
    TableMenuAction(copy.action);
    EXPECT_EQ(QApplication::clipboard()->text(), copy.expected);
  }
  // Ctrl+C gives result lines, as the good box does.
  QApplication::clipboard()->clear();
  Table()->setFocus();
  QTest::keyClick(Table(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), copies[0].expected);
}

TEST_F(ResultsTest, ExportsTheVisibleRowsWholeOrNotAtAll) {
  OpenWindow();
  FillWithKnownRecords();
  ASSERT_TRUE(OpenResults());
  InResults<QComboBox>("StatusFilter")->setCurrentIndex(1);  // good only
  const auto exportAs = [&](const char* action, const std::string& name) {
    Boxes.AnswerSaveFile(QString::fromStdString(Folder.File(name)));
    TableMenuAction(action);
  };
  exportAs("ExportText", "good.txt");
  EXPECT_EQ(Folder.Read("good.txt"),
            "1.1.1.1:1080 - socks5\nbob:s3cret@2.2.2.2:1080 - socks4\n3.3.3.3:3128 - http\n");
  exportAs("ExportJSON", "good.json");
  const std::string json = Folder.Read("good.json");
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 3) << "one object a line";
  EXPECT_TRUE(json.starts_with("{\"proxy\":\"1.1.1.1:1080\",\"kind\":\"socks5\",")) << json;
  exportAs("ExportCSV", "good.csv");
  EXPECT_EQ(Folder.Read("good.csv").substr(0, 30), "proxy,kind,latency_ms,first_by");
  EXPECT_EQ(std::filesystem::status(Folder.File("good.csv")).permissions() &
                std::filesystem::perms::others_read,
            std::filesystem::perms::none)
      << "a file with a password is the owner's alone";
  EXPECT_EQ(Boxes.SaveOffers().back(), QStringLiteral("results.csv | CSV (*.csv)"));

  // A file that can't be written is said so, and nothing is left behind.
  Boxes.AnswerSaveFile(QString::fromStdString(Folder.File("missing/good.txt")));
  TableMenuAction("ExportText");
  ASSERT_EQ(Boxes.Errors().size(), 1U);
  EXPECT_TRUE(Boxes.Errors()[0].startsWith(QStringLiteral("Cannot write ")));
  EXPECT_FALSE(Folder.Exists("missing"));

  // A cancelled dialog writes nothing.
  TableMenuAction("ExportText");
  EXPECT_EQ(Boxes.Errors().size(), 1U);
}

std::vector<std::string> SplitText(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, at);) parts.push_back(part);
  return parts;
}

// A run with a judge and both databases: its exports and copies hold every
// field the command line writes of the same records with every verdict,
// the shared count of each exit and where both ends are included.
TEST_F(ResultsTest, ExportsAndCopiesCarryEveryFieldOfTheCommandLinesRecords) {
  if (const std::string why = GeoDbWriterUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // The proxies listen on 127.0.0.1 (DE) and exit from 127.0.0.2 (NL).
  Lab lab(LabOptions{.socks5 = 2, .refuse = 1, .judge = 1, .exitIp = "127.0.0.2"});
  const std::string countryDb = Folder.File("country.mmdb");
  const std::string asnDb = Folder.File("asn.mmdb");
  WriteGeoDb(countryDb, {{.Cidr = "127.0.0.1/32", .Country = "DE"},
                         {.Cidr = "127.0.0.2/32", .Country = "NL"}});
  WriteGeoDb(asnDb, {{.Cidr = "127.0.0.1/32", .Asn = 64496, .AsOrg = "Entry, \"Net\""},
                     {.Cidr = "127.0.0.2/32", .Asn = 64497, .AsOrg = "Exit Net"}});
  Folder.Write("ztsettings.ini",
               "[setup]\r\nthreads=3\r\ntimeout=2000\r\n[check]\r\njudge_url=http://" +
                   lab.Endpoint("judge").HostPort() + "/\r\ngeo_db=" + countryDb +
                   "\r\nasn_db=" + asnDb + "\r\n");
  OpenWindow();
  Click("rSOCKS5");
  Paste(QString::fromStdString(lab.Endpoint("socks5", 0).HostPort() + "\n" +
                               lab.Endpoint("socks5", 1).HostPort() + "\n" +
                               lab.Endpoint("refuse").HostPort()));
  Click("Button2");
  ASSERT_TRUE(apptest::WaitUntil(
      [&] { return Button("Button2")->text() == QStringLiteral("Start"); }, kRunEndsWithinMs));
  ASSERT_TRUE(OpenResults());
  const ResultsModel& model = Form->Results();
  ASSERT_EQ(model.rowCount(), 3);

  // The command line's records of the run: its judge and databases, every
  // verdict, and the count of good lines that share each exit.
  std::map<std::string, int> exits;
  for (int row = 0; row < model.rowCount(); ++row)
    if (model.Record(row).Good()) ++exits[model.Record(row).ExitIp];
  std::string cliJson;
  std::string cliCsv = CsvHeader(true, true, true) + "\n";
  for (int row = 0; row < model.rowCount(); ++row) {
    CheckRecord record = model.Record(row);
    if (record.Good()) record.ExitShared = exits[record.ExitIp];
    cliJson += FormatRecord(record, OutputFormat::Json, true, true, true) + "\n";
    cliCsv += FormatRecord(record, OutputFormat::Csv, true, true, true) + "\n";
  }

  Select({0, 1, 2});
  QApplication::clipboard()->clear();
  TableMenuAction("CopyCsv");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), cliCsv);
  Boxes.AnswerSaveFile(QString::fromStdString(Folder.File("all.json")));
  TableMenuAction("ExportJSON");
  Boxes.AnswerSaveFile(QString::fromStdString(Folder.File("all.csv")));
  TableMenuAction("ExportCSV");
  const std::string json = Folder.Read("all.json");
  EXPECT_EQ(json, cliJson);
  EXPECT_EQ(Folder.Read("all.csv"), cliCsv);

  // What the fields hold, read back as a reader of the file reads them.
  const std::vector<std::string> names = SplitText(CsvHeader(true, true, true), ',');
  int good = 0;
  for (const std::string& line : SplitText(json, '\n')) {
    SCOPED_TRACE(line);
    const nlohmann::json record = nlohmann::json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(record.value("entry_ip", ""), "127.0.0.1");
    EXPECT_EQ(record.value("country", ""), "DE");
    EXPECT_EQ(record.value("asn", 0), 64496);
    EXPECT_EQ(record.value("as_org", ""), "Entry, \"Net\"");
    if (record.value("status", "") != "good") continue;
    ++good;
    EXPECT_EQ(record.value("exit_ip", ""), "127.0.0.2");
    EXPECT_EQ(record.value("exit_shared", 0), 2) << "both good lines exit from one address";
    EXPECT_EQ(record.value("exits_elsewhere", false), true);
    EXPECT_EQ(record.value("exit_country", ""), "NL");
    EXPECT_EQ(record.value("exit_asn", 0), 64497);
    EXPECT_EQ(record.value("exit_as_org", ""), "Exit Net");
  }
  EXPECT_EQ(good, 2);
}

TEST_F(ResultsTest, ACountryDatabaseThatCantBeOpenedStopsTheStartWithItsReason) {
  const std::string missing = Folder.File("missing.mmdb");
  Folder.Write("ztsettings.ini",
               "[check]\r\ncite_url=http://127.0.0.1:9/\r\ncite_url_data=m\r\n"
               "geo_db=" +
                   missing + "\r\n");
  OpenWindow();
  Paste(QStringLiteral("127.0.0.1:9"));
  Click("Button2");
  ASSERT_EQ(Boxes.Errors().size(), 1U);
  EXPECT_TRUE(Boxes.Errors()[0].contains(QString::fromStdString(missing)))
      << Boxes.Errors()[0].toStdString();
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Start")) << "nothing started";
}

// Another user's link in a folder every user may write, pointing at a file
// of the operator's: the export is refused with the path and the reason.
TEST_F(ResultsTest, AnExportThroughAnotherUsersLinkInASharedFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link that belongs to another user";
  const std::string own = Folder.Write("own.txt", "the operator's own");
  const std::string shared = Folder.File("shared");
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string link = shared + "/good.txt";
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  OpenWindow();
  FillWithKnownRecords();
  ASSERT_TRUE(OpenResults());
  Boxes.AnswerSaveFile(QString::fromStdString(link));
  TableMenuAction("ExportText");
  ASSERT_EQ(Boxes.Errors().size(), 1U);
  EXPECT_EQ(Boxes.Errors()[0],
            QStringLiteral("Cannot write %1: %2")
                .arg(QString::fromStdString(link),
                     QString::fromStdString(files::ReplaceErrorText(files::kUnsafeLink))));
  EXPECT_EQ(Folder.Read("own.txt"), "the operator's own");
}

// A database beside the program in a folder every user may write: passed
// over, and said once as the run starts.
TEST_F(ResultsTest, ADatabaseInAFolderEveryUserMayWriteIsPassedOverAndTold) {
  const std::string shared = Folder.File("shared");
  Folder.Write("shared/GeoLite2-Country.mmdb", "planted");
  Folder.Write("shared/GeoLite2-ASN.mmdb", "planted");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const zentrelix::test::ScopedVariable search("ZENTRELIX_GEO_DIRS", shared);
  Folder.Write("ztsettings.ini", "[check]\r\ncite_url=http://127.0.0.1:9/\r\ncite_url_data=m\r\n");
  OpenWindow();
  Paste(QStringLiteral("127.0.0.1:9"));
  Click("Button2");
  EXPECT_TRUE(Boxes.Errors().empty()) << Boxes.Errors()[0].toStdString();
  EXPECT_EQ(Boxes.Messages(),
            std::vector<QString>{QString::fromStdString("Not looking for databases in " + shared +
                                                        "/: every user may write to it")});
}

TEST_F(ResultsTest, AnAsDatabaseGivenAsTheCountryOneStopsTheStartWithBothNames) {
  if (const std::string why = GeoDbWriterUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string asnDb = Folder.File("GeoLite2-ASN.mmdb");
  WriteGeoDb(asnDb, {{.Cidr = "127.0.0.0/8", .Asn = 64496, .AsOrg = "Net"}}, "GeoLite2-ASN");
  Folder.Write(
      "ztsettings.ini",
      "[check]\r\ncite_url=http://127.0.0.1:9/\r\ncite_url_data=m\r\ngeo_db=" + asnDb + "\r\n");
  OpenWindow();
  Paste(QStringLiteral("127.0.0.1:9"));
  Click("Button2");
  ASSERT_EQ(Boxes.Errors().size(), 1U);
  EXPECT_TRUE(Boxes.Errors()[0].contains(QString::fromStdString(asnDb)))
      << Boxes.Errors()[0].toStdString();
  EXPECT_TRUE(Boxes.Errors()[0].contains(QStringLiteral("\"GeoLite2-ASN\"")))
      << Boxes.Errors()[0].toStdString();
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Start")) << "nothing started";
}

TEST_F(ResultsTest, RemembersItsSizePlaceAndColumnWidths) {
  OpenWindow();
  ASSERT_TRUE(OpenResults());
  Results()->resize(820, 510);
  Table()->setColumnWidth(ResultsModel::ProxyColumn, 321);
  Form.reset();  // the program ends with the window open

  OpenWindow();
  ASSERT_TRUE(OpenResults());
  EXPECT_EQ(Results()->size(), QSize(820, 510));
  EXPECT_EQ(Table()->columnWidth(ResultsModel::ProxyColumn), 321);
}

// Every field of the record table reaches each writer of records: a JSON
// key and a CSV column in the table's order for the runs whose records
// carry it, and, for a field the window shows, a column of the results
// model with its header; each with the field's value.
TEST(RecordFieldsTest, EveryFieldReachesJsonCsvAndTheWindow) {
  CheckRecord good = Good("1.1.1.1:1080", ProxyKind::SOCKS5, 120, Anonymity::Elite, "9.9.9.1");
  good.Attempt = 2;
  good.EntryIp = "1.1.1.1";
  good.EntryPlace = {"DE", 3320, "Deutsche Telekom AG"};
  good.ExitPlace = {"NL", 1136, "KPN B.V."};
  // The window counts the run's shared exits itself: one, this record.
  good.ExitShared = 1;
  CheckRecord failed =
      NotGood("4.4.4.4:8080", ProxyKind::HTTP, FailReason::Refused, 403, "the proxy said 403");
  const auto fields = RecordFields();

  // Which fields each kind of run writes, in the table's order.
  for (const bool judged : {false, true}) {
    for (const bool verdicts : {false, true}) {
      for (const bool located : {false, true}) {
        SCOPED_TRACE(testing::Message() << "judged " << judged << ", verdicts " << verdicts
                                        << ", located " << located);
        std::vector<std::string> carried;
        for (const RecordField& field : fields)
          if (CarriesField(field, judged, verdicts, located)) carried.emplace_back(field.Key);
        // In the order written.
        std::vector<std::string> keys;
        const auto json = nlohmann::ordered_json::parse(
            FormatRecord(good, OutputFormat::Json, judged, verdicts, located));
        for (const auto& item : json.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, carried);
        std::vector<std::string> columns;
        std::istringstream header(CsvHeader(judged, verdicts, located));
        for (std::string cell; std::getline(header, cell, ',');) columns.push_back(cell);
        EXPECT_EQ(columns, carried);
      }
    }
  }

  // Every value in each writer, with every field carried.
  ResultsModel model;
  model.BeginRun(true, true);
  std::vector<CheckRecord> batch{good, failed};
  model.Append(batch);
  const auto text = [](const FieldValue& value) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    if (const auto* yes = std::get_if<bool>(&value)) return std::string(*yes ? "true" : "false");
    if (const auto* written = std::get_if<std::string>(&value)) return *written;
    return std::string();
  };
  const auto asJson = [](const FieldValue& value) -> nlohmann::json {
    if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
    if (const auto* yes = std::get_if<bool>(&value)) return *yes;
    if (const auto* written = std::get_if<std::string>(&value)) return *written;
    return nullptr;
  };
  std::set<std::string_view> valued;
  for (int row = 0; row < 2; ++row) {
    const CheckRecord& record = row == 0 ? good : failed;
    const auto json =
        nlohmann::json::parse(FormatRecord(record, OutputFormat::Json, true, true, true));
    std::vector<std::string> cells;
    std::istringstream csv(FormatRecord(record, OutputFormat::Csv, true, true, true));
    for (std::string cell; std::getline(csv, cell, ',');) cells.push_back(cell);
    // getline gives no cell for an empty last one.
    cells.resize(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const RecordField& field = fields[i];
      SCOPED_TRACE(std::string(field.Key) + " of record " + std::to_string(row));
      const FieldValue value = field.Value(record);
      const std::string key(field.Key);
      ASSERT_TRUE(json.contains(key));
      if (!std::holds_alternative<std::monostate>(value)) valued.insert(field.Key);
      EXPECT_EQ(json[key], asJson(value));
      EXPECT_EQ(cells[i], text(value));
      if (field.Header.empty()) continue;
      ASSERT_EQ(ResultsModel::ColumnField(field.Place), &field);
      EXPECT_EQ(
          model.headerData(field.Place, Qt::Horizontal, Qt::DisplayRole).toString(),
          QString::fromUtf8(field.Header.data(), static_cast<qsizetype>(field.Header.size())));
      EXPECT_EQ(model.index(row, field.Place).data().toString().toStdString(),
                text(ShownValue(field, record)));
    }
  }
  // The records show every field with a value: a new field needs one here.
  EXPECT_EQ(valued.size(), fields.size());
  // And every column of the window is a field of the table.
  for (int column = 0; column < model.columnCount(); ++column)
    EXPECT_NE(ResultsModel::ColumnField(column), nullptr) << "column " << column;
}

}  // namespace
