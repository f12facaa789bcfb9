// How long Stop takes to end a run whose workers are all blocked in a
// fetch: 2,000 workers on proxies that never answer (silent: connected and
// waiting for the SOCKS reply; syndrop: a connect that is never answered),
// with a timeout of 30 s. Each figure stands beside the bound the run had
// without the cut (the timeout) and the goal of 200 ms.
//
// The threads of the run are joined by the run's reaper afterwards, so "to
// end" is the moment the front end may start again.
//
//   bench_stop [--workers N] [--timeout MS] [--rounds R]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/run/checkrun.h"
#include "engine/run/processlimits.h"
#include "net/socket/sockapi.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using zentrelix::test::Lab;
using zentrelix::test::LabOptions;

struct Config {
  int workers = 2000;
  int timeoutMs = 30000;
  int rounds = 5;
};

class NullSink : public ResultSink {
 public:
  void ResultLine(const std::string&) override {}
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Round {
  double requestMs = 0;  // RequestStop's own call
  double endMs = 0;      // from RequestStop until FinishStop reports the run over
  double stopMs = 0;     // the blocking Stop (cut, then join) of a second run
  int blocked = 0;       // workers alive when Stop came
};

bool WaitFor(CheckRun& run, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (run.Tick().Cursor < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts a run of `lines`, waits until every line is taken and the fetches
// sit in their waits, and returns the live worker count.
int StartBlocked(CheckRun& run, const std::vector<std::string>& lines, const Config& config,
                 RunConfig settings) {
  settings.Threads = config.workers;
  settings.TimeoutMs = config.timeoutMs;
  run.Start(lines, settings);
  if (!WaitFor(run, std::chrono::seconds(20))) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return run.LiveWorkers();
}

Round Measure(const std::vector<std::string>& lines, const Config& config) {
  Round round;
  NullSink sink;
  CheckRun run(sink);
  RunConfig settings;
  settings.Mode = CheckMode::SOCKS5;
  settings.TestUrl = "http://127.0.0.1:9/";
  settings.Marker = "never";

  round.blocked = StartBlocked(run, lines, config, settings);
  const auto t0 = Clock::now();
  run.RequestStop();
  round.requestMs = Ms(Clock::now() - t0);
  const auto limit = t0 + std::chrono::milliseconds(config.timeoutMs * 4);
  while (!run.FinishStop() && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  round.endMs = Ms(Clock::now() - t0);

  StartBlocked(run, lines, config, settings);
  const auto t1 = Clock::now();
  run.Stop();
  round.stopMs = Ms(Clock::now() - t1);
  return round;
}

bool ParseInt(const char* text, int& value) {
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    int* target = option == "--workers"   ? &config.workers
                  : option == "--timeout" ? &config.timeoutMs
                  : option == "--rounds"  ? &config.rounds
                                          : nullptr;
    if (target == nullptr || !ParseInt(argv[i + 1], *target)) {
      std::fprintf(stderr, "usage: bench_stop [--workers N] [--timeout MS] [--rounds R]\n");
      return 2;
    }
  }
  RaiseOpenFileLimit();
  TSocketLibraryScope sockets;

  LabOptions options;
  options.silent = 40;
  options.syndrop = 40;
  options.maxSeconds = 900;
  Lab lab(options);

  struct Scenario {
    const char* name;
    std::vector<std::string> lines;
  };
  std::vector<Scenario> scenarios = {{"silent", {}}, {"syndrop", {}}, {"half and half", {}}};
  const auto silent = lab.Endpoints("silent");
  const auto syndrop = lab.Endpoints("syndrop");
  for (int i = 0; i < config.workers; ++i) {
    const auto& s = silent[static_cast<std::size_t>(i) % silent.size()];
    const auto& d = syndrop[static_cast<std::size_t>(i) % syndrop.size()];
    scenarios[0].lines.push_back(s.HostPort());
    scenarios[1].lines.push_back(d.HostPort());
    scenarios[2].lines.push_back(i % 2 == 0 ? s.HostPort() : d.HostPort());
  }

  std::printf("Stop of a run whose %d workers are blocked in a fetch, timeout %d ms, %d rounds\n",
              config.workers, config.timeoutMs, config.rounds);
  std::printf("%-14s %8s | %14s %14s %14s | %10s %12s\n", "proxies", "blocked", "RequestStop ms",
              "to end, med ms", "to end, max ms", "goal ms", "uncut bound");
  for (const Scenario& scenario : scenarios) {
    std::vector<Round> rounds;
    for (int r = 0; r < config.rounds; ++r) rounds.push_back(Measure(scenario.lines, config));
    std::vector<double> ends, stops, requests;
    int blocked = config.workers;
    for (const Round& round : rounds) {
      ends.push_back(round.endMs);
      stops.push_back(round.stopMs);
      requests.push_back(round.requestMs);
      blocked = std::min(blocked, round.blocked);
    }
    std::sort(ends.begin(), ends.end());
    std::sort(stops.begin(), stops.end());
    std::sort(requests.begin(), requests.end());
    std::printf("%-14s %8d | %14.2f %14.1f %14.1f | %10d %9d ms\n", scenario.name, blocked,
                requests[requests.size() / 2], ends[ends.size() / 2], ends.back(), 200,
                config.timeoutMs);
    std::printf(
        "%-14s %8s | %14s %14.1f %14.1f |  (blocking Stop: cut, then the wait for every worker)\n",
        "", "", "", stops[stops.size() / 2], stops.back());
  }
  return 0;
}
