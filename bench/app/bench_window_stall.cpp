// The longest time the window's event loop goes without turning while the
// operator loads a list of a million lines, parses it, starts and stops a
// run on it and clears it. A 1 ms timer ticks throughout; the widest gap
// between two ticks is the stall the operator would have seen (a frozen,
// unpainted window). Runs offscreen; the run's proxies are loopback
// addresses on closed ports, so nothing leaves the machine.
//
// Usage: bench_window_stall [lines]   (default 1000000)
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/dialogs.h"
#include "app/mainwindow.h"

namespace {

class BenchDialogs final : public Dialogs {
 public:
  void Message(QWidget*, const QString& text) override {
    std::fprintf(stderr, "message box: %s\n", text.toStdString().c_str());
  }
  void Error(QWidget*, const QString& text) override {
    std::fprintf(stderr, "error box: %s\n", text.toStdString().c_str());
  }
  QStringList OpenFiles(QWidget*) override { return Files; }
  QString SaveFile(QWidget*, const QString&, const QString&) override { return {}; }
  void OpenUrl(const QUrl&) override {}
  QStringList Files;
};

// Records the widest gap between ticks of a 1 ms timer.
class StallMeter {
 public:
  StallMeter() {
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(1);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
  }
  void Begin() {
    FLongestNs = 0;
    FClock.start();
    FLast = 0;
    FTimer.start();
  }
  double End() {
    Tick();
    FTimer.stop();
    return static_cast<double>(FLongestNs) / 1e6;
  }

 private:
  void Tick() {
    const qint64 now = FClock.nsecsElapsed();
    if (now - FLast > FLongestNs) FLongestNs = now - FLast;
    FLast = now;
  }
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLast = 0;
  qint64 FLongestNs = 0;
};

struct Result {
  double stallMs = 0;
  double totalMs = 0;
  bool done = false;
};

// Clicks `button` from inside the event loop and runs the loop until `done`
// holds (at most five minutes).
Result Measure(StallMeter& meter, QPushButton* button, const std::function<bool()>& done) {
  Result result;
  bool clicked = false;
  meter.Begin();
  QElapsedTimer total;
  total.start();
  QTimer::singleShot(0, [&] {
    button->click();
    clicked = true;
  });
  QDeadlineTimer deadline(5 * 60 * 1000);
  while (!(clicked && done()) && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  result.done = clicked && done();
  result.totalMs = static_cast<double>(total.nsecsElapsed()) / 1e6;
  result.stallMs = meter.End();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
  if (lines <= 0 || lines > 16000000) {
    std::fprintf(stderr, "usage: bench_window_stall [lines]\n");
    return 2;
  }

  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("bench_window_stall." + std::to_string(QCoreApplication::applicationPid()));
  std::filesystem::create_directories(folder);
  // A test site on a closed loopback port: the run only has to start.
  std::ofstream(folder / "ztsettings.ini")
      << "[setup]\r\nthreads=10\r\ntimeout=1000\r\n[check]\r\n"
         "cite_url=http://127.0.0.1:9/\r\ncite_url_data=marker\r\n";
  // Distinct loopback proxies in no particular order.
  const std::filesystem::path list = folder / "list.txt";
  {
    std::ofstream out(list, std::ios::binary);
    std::uint32_t x = 12345;
    for (long i = 0; i < lines; ++i) {
      const auto n = static_cast<std::uint32_t>(i);
      x = x * 1103515245u + 12345u;
      out << "127." << ((n >> 16) & 255u) << '.' << ((n >> 8) & 255u) << '.' << (n & 255u) << ':'
          << (1024u + (x >> 16) % 60000u) << "\r\n";
    }
  }

  BenchDialogs dialogs;
  dialogs.Files = {QString::fromStdString(list.string())};
  int status = 0;
  {
    TForm1 form(folder.string() + "/", dialogs);
    form.show();
    auto* memo = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    auto* count = form.findChild<QLabel*>(QStringLiteral("Label4"));
    auto* load = form.findChild<QPushButton*>(QStringLiteral("Button1"));
    auto* parse = form.findChild<QPushButton*>(QStringLiteral("Button6"));
    auto* start = form.findChild<QPushButton*>(QStringLiteral("Button2"));
    auto* clear = form.findChild<QPushButton*>(QStringLiteral("Button4"));
    if (memo == nullptr || count == nullptr || load == nullptr || parse == nullptr ||
        start == nullptr || clear == nullptr) {
      std::fprintf(stderr, "a control is missing\n");
      return 1;
    }
    const QString full = QStringLiteral("Proxy count: %1").arg(lines);
    StallMeter meter;
    struct Step {
      const char* name;
      QPushButton* button;
      std::function<bool()> done;
    };
    const Step steps[] = {
        {"Load List", load, [&] { return load->isEnabled() && count->text() == full; }},
        {"Parse", parse, [&] { return parse->isEnabled() && count->text() == full; }},
        {"Start", start, [&] { return start->text() == QStringLiteral("Stop"); }},
        {"Stop", start, [&] { return start->text() == QStringLiteral("Start"); }},
        {"Clear", clear,
         [&] { return clear->isEnabled() && count->text() == QStringLiteral("Proxy count: 0"); }},
    };
    std::printf("%ld lines\n%-10s %16s %12s\n", lines, "operation", "longest stall", "total");
    for (const Step& step : steps) {
      const Result r = Measure(meter, step.button, step.done);
      std::printf("%-10s %13.1f ms %9.1f ms%s\n", step.name, r.stallMs, r.totalMs,
                  r.done ? "" : "  (did not finish)");
      std::fflush(stdout);
      if (!r.done) status = 1;
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
