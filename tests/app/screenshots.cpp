// Renders the window for the documentation: idle, and during a run against
// the proxy lab with the results window beside it. Usage: app_screenshots <output folder>
#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/dialogs.h"
#include "app/mainwindow.h"
#include "app/resultsmodel.h"
#include "support/lab.h"

namespace {

// Produces two pictures of the main window and one of the results window, driving the real form
// against proxies that the lab starts for the run. The lab comes up first, because its site
// address and marker go into the settings file, and that file must be complete before the form is
// built on its folder. The proxies' addresses are then typed into the list, the run is started,
// and the pictures are taken as results arrive. Dialogs are stubbed so that no box can block the
// program: errors go to standard error and file choices count as cancelled.
class QuietDialogs final : public Dialogs {
 public:
  void Message(QWidget*, const QString&) override {}
  void Error(QWidget*, const QString& text) override {
    std::fprintf(stderr, "error box: %s\n", text.toStdString().c_str());
  }
  QStringList OpenFiles(QWidget*) override { return {}; }
  QString SaveFile(QWidget*, const QString&, const QString&) override { return {}; }
  void OpenUrl(const QUrl&) override {}
};

// Renders the widget through Qt rather than copying the screen, and lets the path's suffix choose
// the image format. A failed write is reported here, so callers need only pass the result on.
bool Save(QWidget& window, const std::string& path) {
  if (!window.grab().save(QString::fromStdString(path))) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: app_screenshots <output folder>\n");
    return 2;
  }
  const std::string out = std::string(argv[1]) + "/";

  zentrelix::test::LabOptions options;
  options.http = 3;
  options.socks4 = 2;
  options.socks5 = 3;
  options.refuse = 2;
  options.silent = 4;
  zentrelix::test::Lab lab(options);

  // The name is fixed and the early returns below leave the folder behind, so remains of a
  // previous run are cleared before it is filled.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "zentrelix-screenshots";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // form is created.
  std::ofstream(folder / "ztsettings.ini")
      << "[setup]\r\nthreads=6\r\ntimeout=1500\r\nerror=1\r\nch_type=0\r\n[check]\r\ncite_url="
      << lab.SiteUrl() << "\r\ncite_url_data=" << lab.Marker() << "\r\n";

  QuietDialogs dialogs;
  TForm1 form(folder.string() + "/", dialogs);
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  auto* memo1 = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
  auto* memo2 = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo2"));
  auto* start = form.findChild<QPushButton*>(QStringLiteral("Button2"));

  QString lines;
  for (const auto& endpoint : lab.All()) {
    if (endpoint.role != "site") lines += QString::fromStdString(endpoint.HostPort()) + "\r\n";
  }
  memo1->setPlainText(lines);
  QTest::qWait(100);
  if (!Save(form, out + "window-idle.png")) return 1;

  // The wait that follows ends at six text blocks, fewer than the eight working proxies requested
  // above, or after 20 seconds. Running out of time is not a failure: the picture then shows
  // whatever has arrived.
  QTest::mouseClick(start, Qt::LeftButton);
  // The silent proxies keep the run going while the good ones show up.
  QDeadlineTimer deadline(20000);
  while (memo2->document()->blockCount() < 6 && !deadline.hasExpired()) QTest::qWait(50);
  QTest::qWait(250);  // one more tick of the counters
  bool saved = Save(form, out + "window-running.png");
  // The results window beside it, while the silent proxies still hold the
  // run.
  form.ShowResults();
  auto* results = form.findChild<QWidget*>(QStringLiteral("ResultsWindow"));
  if (results == nullptr || !QTest::qWaitForWindowExposed(results)) return 1;
  results->resize(1100, 380);
  // The good ones first.
  if (auto* table = results->findChild<QTableView*>(QStringLiteral("ResultsTable")))
    table->sortByColumn(ResultsModel::StatusColumn, Qt::AscendingOrder);
  QTest::qWait(250);
  // Save stands to the left of && so that this picture is written even when the previous one
  // failed; either failure still reaches the exit code.
  saved = Save(*results, out + "results-window.png") && saved;
  form.close();
  std::filesystem::remove_all(folder);
  return saved ? 0 : 1;
}
