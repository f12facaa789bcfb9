// The longest time the window's event loop goes without turning while the
// operator loads a list of a million lines, parses it, starts and stops a
// run on it and clears it. A 1 ms timer ticks throughout; the widest gap
// between two ticks is the stall the operator would have seen (a frozen,
// unpainted window). Runs offscreen; the run's proxies are loopback
// addresses on closed ports, so nothing leaves the machine.
//
// With --results, the same meter watches the window through check runs that
// give `records` verdicts (default 100000) with `workers` threads (default
// 5000) against the proxy lab, one line in 25 a good SOCKS5 proxy, a third
// of the others a refusing port and the rest silent (or all of them
// refusing, with --results-refusing): with the results window closed, open,
// and open and sorted by latency. Each run's time is from Start until the
// last verdict is in the window's table. The workers compute on the
// window's processor seats, or, with --no-seats, take a processor whenever
// they wake.
//
// Usage: bench_window_stall [lines]                        (default 1000000)
//        bench_window_stall --results [records] [workers] [--no-seats]
//        bench_window_stall --results-refusing [records] [workers] [--no-seats]
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/dialogs.h"
#include "app/mainwindow.h"
#include "app/resultsmodel.h"
#include "app/resultswindow.h"
#include "common/processorseats.h"
#include "engine/run/checkrun.h"
#include "engine/run/processorwait.h"
#include "support/lab.h"

namespace {

// The longest single event the window thread handled, and the class that
// took it: a stall longer than any event went to waiting, not to the
// window's own work.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    // Events sent from inside an event are part of it.
    if (FDepth > 0) return QApplication::notify(receiver, event);
    ++FDepth;
    QElapsedTimer clock;
    clock.start();
    const char* className = receiver->metaObject()->className();
    const bool result = QApplication::notify(receiver, event);
    const qint64 ns = clock.nsecsElapsed();
    --FDepth;
    if (ns > FLongestNs) {
      FLongestNs = ns;
      FLongestClass = className;
    }
    return result;
  }
  void ResetLongest() {
    FLongestNs = 0;
    FLongestClass = "";
  }
  double LongestMs() const { return static_cast<double>(FLongestNs) / 1e6; }
  const char* LongestClass() const { return FLongestClass; }

 private:
  int FDepth = 0;
  qint64 FLongestNs = 0;
  const char* FLongestClass = "";
};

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

// The window thread's own account, from the system: time on a processor
// and time runnable but waiting for one; zero where the system does not
// tell. Read with no allocation: the meter must not queue for the
// allocator's locks it would be measuring.
struct ThreadTimes {
  qint64 runNs = 0;
  qint64 waitNs = 0;
};

ThreadTimes ReadThreadTimes() {
  const ThreadProcessorTimes times = ReadThreadProcessorTimes();
  if (times.RunNs < 0 || times.WaitNs < 0) return {};
  return {times.RunNs, times.WaitNs};
}

// Records the widest gap between ticks of a 1 ms timer, and how the window
// thread spent it: on a processor (its own work), waiting for one (the
// workers had the processors), or neither (asleep, or blocked on a lock).
class StallMeter {
 public:
  StallMeter() {
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(1);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Tick(); });
  }
  void Begin() {
    FLongestNs = 0;
    FLongest = {};
    FClock.start();
    FLast = 0;
    FLastTimes = ReadThreadTimes();
    FTimer.start();
  }
  double End() {
    Tick();
    FTimer.stop();
    return static_cast<double>(FLongestNs) / 1e6;
  }
  // When the longest stall began, from Begin.
  double LongestAtMs() const { return static_cast<double>(FLongestFrom) / 1e6; }
  // Of the longest stall: milliseconds on a processor, and waiting for one.
  double LongestRunMs() const { return static_cast<double>(FLongest.runNs) / 1e6; }
  double LongestWaitMs() const { return static_cast<double>(FLongest.waitNs) / 1e6; }

 private:
  void Tick() {
    const qint64 now = FClock.nsecsElapsed();
    const ThreadTimes times = ReadThreadTimes();
    if (now - FLast > FLongestNs) {
      FLongestNs = now - FLast;
      FLongestFrom = FLast;
      FLongest = {times.runNs - FLastTimes.runNs, times.waitNs - FLastTimes.waitNs};
    }
    FLast = now;
    FLastTimes = times;
  }
  QTimer FTimer;
  QElapsedTimer FClock;
  qint64 FLast = 0;
  qint64 FLongestNs = 0;
  qint64 FLongestFrom = 0;
  ThreadTimes FLastTimes;
  ThreadTimes FLongest;
};

struct Result {
  double stallMs = 0;
  double stallAtMs = 0;
  double stallRunMs = 0;
  double stallWaitMs = 0;
  double eventMs = 0;
  std::string eventClass;
  double totalMs = 0;
  bool done = false;
};

// Clicks `button` from inside the event loop and runs the loop until `done`
// holds (at most five minutes).
Result Measure(StallMeter& meter, QPushButton* button, const std::function<bool()>& done) {
  Result result;
  bool clicked = false;
  auto* app = static_cast<TimedApplication*>(QCoreApplication::instance());
  meter.Begin();
  app->ResetLongest();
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
  result.stallAtMs = meter.LongestAtMs();
  result.eventMs = app->LongestMs();
  result.eventClass = app->LongestClass();
  result.stallRunMs = meter.LongestRunMs();
  result.stallWaitMs = meter.LongestWaitMs();
  return result;
}

// Load List, Parse, Start, Stop and Clear on a list of `lines` lines.
int MeasureListWork(long lines, const std::filesystem::path& folder) {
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
  return status;
}

constexpr int kResultsTimeoutMs = 1000;

// The results window live through runs of `records` verdicts.
int MeasureResults(long records, int workers, bool refusingOnly, bool seats,
                   const std::filesystem::path& folder) {
  // A public list as operators meet it: one line in 25 good, a third of
  // the rest refusing, the others silent until the Timeout. With
  // refusingOnly every other line refuses: each worker then turns as fast
  // as the processor lets it, the hardest case for the window's thread.
  zentrelix::test::Lab lab({.socks5 = 4, .refuse = 1, .silent = 1});
  std::ofstream(folder / "ztsettings.ini")
      << "[setup]\r\nthreads=" << workers << "\r\ntimeout=" << kResultsTimeoutMs
      << "\r\n[check]\r\ncite_url=" << lab.SiteUrl() << "\r\ncite_url_data=" << lab.Marker()
      << "\r\n";
  // Pasted, not loaded: Load List would drop the repeated lines.
  QString text;
  const QString refused = QString::fromStdString(lab.Endpoint("refuse").HostPort());
  const QString silent = QString::fromStdString(lab.Endpoint("silent").HostPort());
  for (long i = 0; i < records; ++i) {
    if (i % 25 == 0) {
      text += QString::fromStdString(
          lab.Endpoint("socks5", static_cast<std::size_t>(i / 25 % 4)).HostPort());
    } else {
      text += refusingOnly || i % 3 == 0 ? refused : silent;
    }
    text += QLatin1Char('\n');
  }
  BenchDialogs dialogs;
  TForm1 form(folder.string() + "/", dialogs);
  form.show();
  if (!seats) form.Run().SetProcessorSeats(0);
  auto* memo = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
  auto* start = form.findChild<QPushButton*>(QStringLiteral("Button2"));
  auto* socks5 = form.findChild<QRadioButton*>(QStringLiteral("rSOCKS5"));
  if (memo == nullptr || start == nullptr || socks5 == nullptr) {
    std::fprintf(stderr, "a control is missing\n");
    return 1;
  }
  socks5->click();
  memo->setPlainText(text);
  StallMeter meter;
  const ResultsModel& table = form.Results();
  struct Setup {
    const char* name;
    std::function<void()> apply;
  };
  const Setup setups[] = {
      {"closed",
       [&] {
         form.ShowResults();
         form.findChild<ResultsWindow*>()->close();
       }},
      {"open",
       [&] {
         form.ShowResults();
         form.findChild<QTableView*>(QStringLiteral("ResultsTable"))
             ->sortByColumn(-1, Qt::AscendingOrder);
       }},
      {"sorted",
       [&] {
         form.ShowResults();
         form.findChild<QTableView*>(QStringLiteral("ResultsTable"))
             ->sortByColumn(ResultsModel::LatencyColumn, Qt::AscendingOrder);
       }},
  };
  const std::string seating =
      seats ? std::to_string(ProcessorSeatsForThisMachine()) + " processor seats"
            : std::string("no processor seats");
  std::printf(
      "%ld verdicts, %d workers, %s\n"
      "of the longest stall: on cpu, the window thread's time on a processor; cpu wait, its "
      "time ready but waiting for one; longest event: the longest single event the window "
      "handled in the run; overdrawn: seats taken after %lld ms in line\n"
      "%-8s %16s %12s %12s %12s %12s %10s %12s %26s %9s\n",
      records, workers, seating.c_str(),
      static_cast<long long>(ProcessorSeats::kMostSeatWait.count()), "results", "longest stall",
      "on cpu", "cpu wait", "from", "run", "good", "verdicts/s", "longest event", "overdrawn");
  int status = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Setup& setup : setups) {
      setup.apply();
      // The table holds the last run's verdicts until this one starts.
      bool started = false;
      const Result r = Measure(meter, start, [&] {
        started = started || start->text() == QStringLiteral("Stop");
        return started && table.rowCount() == records;
      });
      // The run ends by itself once every worker has; the next starts then.
      QDeadlineTimer deadline(60 * 1000);
      while (start->text() != QStringLiteral("Start") && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      const QString summary = table.SummaryText();
      const QString good = summary.section(QLatin1Char(' '), 1, 1).remove(QLatin1Char(';'));
      const ProcessorSeats* used = form.Run().Seats();
      std::printf(
          "%-8s %13.1f ms %9.1f ms %9.1f ms %9.1f ms %9.1f ms %10s %12.0f %9.1f ms %-13s %9ld%s\n",
          setup.name, r.stallMs, r.stallRunMs, r.stallWaitMs, r.stallAtMs, r.totalMs,
          good.toStdString().c_str(), static_cast<double>(records) / r.totalMs * 1000, r.eventMs,
          r.eventClass.c_str(), used != nullptr ? used->Overdrawn() : 0L,
          r.done ? "" : "  (did not finish)");
      std::fflush(stdout);
      if (!r.done) status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TimedApplication app(argc, argv);
  // The window's workers compute on seats; --no-seats, last, measures it
  // with every worker taking a processor whenever it wakes.
  const bool seats = !(argc > 1 && std::strcmp(argv[argc - 1], "--no-seats") == 0);
  if (!seats) --argc;
  const bool refusingOnly = argc > 1 && std::strcmp(argv[1], "--results-refusing") == 0;
  const bool results = refusingOnly || (argc > 1 && std::strcmp(argv[1], "--results") == 0);
  const int first = results ? 2 : 1;
  const long count = argc > first ? std::strtol(argv[first], nullptr, 10)
                     : results    ? 100000
                                  : 1000000;
  const long workers = argc > first + 1 ? std::strtol(argv[first + 1], nullptr, 10) : 5000;
  if (count <= 0 || count > 16000000 || workers <= 0 || workers > 100000) {
    std::fprintf(stderr,
                 "usage: bench_window_stall [lines]\n"
                 "       bench_window_stall --results [records] [workers] [--no-seats]\n");
    return 2;
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("bench_window_stall." + std::to_string(QCoreApplication::applicationPid()));
  std::filesystem::create_directories(folder);
  const int status =
      results ? MeasureResults(count, static_cast<int>(workers), refusingOnly, seats, folder)
              : MeasureListWork(count, folder);
  std::filesystem::remove_all(folder);
  return status;
}
