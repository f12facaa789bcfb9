// Resident memory of the checker over a long run: a million lines through
// the proxy lab at 2,000 workers, with the process's VmRSS sampled every
// second. The lab is a process of its own, so the figures are the checker's
// alone. Prints the curve (time, lines taken, good verdicts, RSS) and a
// summary: RSS at 60 s, the largest sample after that, the last sample, and
// the growth after the first minute, which should stay within 10%.
//
//   bench_longrun [--lines N] [--threads N] [--timeout MS] [--interval MS]
//                 [--max-seconds S] [--clear-lists]
//
// The good lists are the run's output and grow with every good verdict (a
// string each, 32 bytes for a loopback line); the curve shows their bytes
// beside the RSS and the summary the growth without them. --clear-lists
// empties them at every sample, so that the curve is the rest of the
// checker alone.
//
// The list is mostly lines that answer at once (good SOCKS5 proxies and
// refusing ports), so that a million of them take minutes, with a few slow
// ones among them (good SOCKS4 and HTTP proxies, which the SOCKS5 attempt
// of the run's default mode makes wait for the timeout, silent proxies and
// dropped SYNs) so that workers also sit in every kind of wait.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/numbers.h"
#include "engine/run/checkrun.h"
#include "engine/run/processlimits.h"
#include "net/socket/sockapi.h"
#include "support/lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using zentrelix::test::Lab;
using zentrelix::test::LabOptions;

struct Config {
  int lines = 1'000'000;
  int threads = 2000;
  int timeoutMs = 1000;
  int intervalMs = 1000;
  // The run is stopped, and the summary says so, if it has not ended by then.
  int maxSeconds = 1800;
  bool clearLists = false;
};

// Per 100 lines.
struct RoleShare {
  const char* role;
  int share;
};
constexpr RoleShare kMix[] = {
    {"socks5", 45}, {"refuse", 44}, {"socks4", 5}, {"http", 3}, {"silent", 2}, {"syndrop", 1},
};

// Counts the good verdicts, and the bytes their lines take in the run's good
// lists, so that the curve can tell the output the run must keep from
// anything else.
class CountingSink : public ResultSink {
 public:
  void ResultLine(const std::string&) override {}
  void ResultRecord(const CheckRecord& record) override {
    FCount.fetch_add(1);
    // A vector's pages are resident once written, so a list grown by
    // doubling holds about a string per line; a line longer than the
    // string's own buffer has a block of its own besides.
    std::size_t bytes = sizeof(std::string);
    if (record.Line.size() >= sizeof(std::string)) bytes += record.Line.size() + 1;
    FListBytes.fetch_add(bytes);
  }
  int Count() const { return FCount.load(); }
  std::size_t ListBytes() const { return FListBytes.load(); }
  // The run's good lists have just been emptied.
  void ListsCleared() { FListBytes.store(0); }

 private:
  std::atomic<int> FCount{0};
  std::atomic<std::size_t> FListBytes{0};
};

struct Status {
  long rssKb = 0;
  long hwmKb = 0;
  int threads = 0;
  // What the allocator holds for live blocks and keeps free in its arenas:
  // RSS that grows with the first is data, with the second fragmentation.
  double heapUsedMiB = -1;
  double heapFreeMiB = -1;
};

Status ReadStatus() {
  Status status;
  std::ifstream in("/proc/self/status");
  std::string line;
  for (int i = 0; i < 100 && std::getline(in, line); ++i) {
    const auto value = [&line] {
      long v = 0;
      const auto start = line.find_first_of("0123456789");
      if (start != std::string::npos)
        std::from_chars(line.data() + start, line.data() + line.size(), v);
      return v;
    };
    if (line.rfind("VmRSS:", 0) == 0) status.rssKb = value();
    if (line.rfind("VmHWM:", 0) == 0) status.hwmKb = value();
    if (line.rfind("Threads:", 0) == 0) status.threads = static_cast<int>(value());
  }
#ifdef __GLIBC__
  const struct mallinfo2 heap = mallinfo2();
  status.heapUsedMiB = static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0;
  status.heapFreeMiB = static_cast<double>(heap.fordblks) / 1048576.0;
#endif
  return status;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string text;
  std::getline(in, text);
  return text;
}

double LoadOne() {
  const std::string text = LoadAverage();
  char* end = nullptr;
  return std::strtod(text.c_str(), &end);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> BuildLines(const Lab& lab, int count) {
  std::vector<int> pattern;
  for (const auto& share : kMix)
    for (int i = 0; i < share.share; ++i) pattern.push_back(static_cast<int>(&share - kMix));
  std::mt19937 random(12345);
  std::vector<std::vector<zentrelix::test::LabEndpoint>> endpoints;
  for (const auto& share : kMix) endpoints.push_back(lab.Endpoints(share.role));
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Each block of 100 in an order of its own, so that the slow lines are
    // spread over the whole run.
    if (i % 100 == 0) std::shuffle(pattern.begin(), pattern.end(), random);
    const auto& of =
        endpoints[static_cast<std::size_t>(pattern[static_cast<std::size_t>(i % 100)])];
    lines.push_back(of[static_cast<std::size_t>(i) % of.size()].HostPort());
  }
  return lines;
}

struct Sample {
  double seconds = 0;
  int taken = 0;
  int good = 0;
  long rssKb = 0;
  std::size_t listBytes = 0;
  double heapUsedMiB = -1;
  double heapFreeMiB = -1;
};

double MiB(long kb) { return static_cast<double>(kb) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--lines" && hasValue)
      config.lines = ReadInt32(argv[++i]).value_or(0);
    else if (arg == "--threads" && hasValue)
      config.threads = ReadInt32(argv[++i]).value_or(0);
    else if (arg == "--timeout" && hasValue)
      config.timeoutMs = ReadInt32(argv[++i]).value_or(0);
    else if (arg == "--interval" && hasValue)
      config.intervalMs = ReadInt32(argv[++i]).value_or(0);
    else if (arg == "--max-seconds" && hasValue)
      config.maxSeconds = ReadInt32(argv[++i]).value_or(0);
    else if (arg == "--clear-lists")
      config.clearLists = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--lines N] [--threads N] [--timeout MS] [--interval MS] "
                   "[--max-seconds S] [--clear-lists]\n",
                   argv[0]);
      return 2;
    }
  }
  if (config.lines <= 0 || config.threads <= 0 || config.timeoutMs <= 0 || config.intervalMs <= 0 ||
      config.maxSeconds <= 0) {
    std::fprintf(stderr, "every value must be positive\n");
    return 2;
  }
  RaiseOpenFileLimit();

  LabOptions options;
  options.socks5 = 40;
  options.socks4 = 10;
  options.http = 10;
  options.refuse = 40;
  options.silent = 10;
  options.syndrop = 10;
  options.maxSeconds = config.maxSeconds + 600;
  Lab lab(options);

  std::printf("list: %d lines, per 100:", config.lines);
  for (const auto& share : kMix) std::printf(" %d %s", share.share, share.role);
  std::printf("; mode ALL, %d workers, timeout %d ms, test address %s%s\n", config.threads,
              config.timeoutMs, lab.SiteUrl().c_str(),
              config.clearLists ? "; good lists emptied at every sample" : "");
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  std::vector<std::string> lines = BuildLines(lab, config.lines);

  TSocketLibraryScope sockets;
  CountingSink sink;
  std::vector<Sample> samples;
  bool ended = false;
  double wallSeconds = 0;
  int taken = 0;
  {
    CheckRun run(sink);
    RunConfig settings;
    settings.Mode = CheckMode::ALL;
    settings.TestUrl = lab.SiteUrl();
    settings.Marker = lab.Marker();
    const Status before = ReadStatus();
    std::printf("before Start (the list built, no worker yet): RSS %.1f MiB\n\n",
                MiB(before.rssKb));
    std::printf("lists MiB: the good lists' strings, %zu bytes a line\n", sizeof(std::string));
    std::printf(
        "used/free MiB: the allocator's live blocks and the free space it keeps (-1: not "
        "known)\n");
    std::printf("%8s %9s %9s %8s %8s %9s %9s %9s %9s %9s %7s\n", "t s", "taken", "good", "workers",
                "threads", "RSS MiB", "HWM MiB", "lists MiB", "used MiB", "free MiB", "load1");
    std::fflush(stdout);

    const auto start = Clock::now();
    settings.Threads = config.threads;
    settings.TimeoutMs = config.timeoutMs;
    run.Start(std::move(lines), settings);
    const auto interval = std::chrono::milliseconds(config.intervalMs);
    auto nextSample = start + interval;
    const auto deadline = start + std::chrono::seconds(config.maxSeconds);
    while (Clock::now() < deadline) {
      const RunProgress progress = run.Tick();
      taken = progress.Taken();
      if (progress.Ended) {
        ended = true;
        break;
      }
      const auto now = Clock::now();
      if (now >= nextSample) {
        nextSample += interval;
        const Status status = ReadStatus();
        Sample sample;
        sample.seconds = std::chrono::duration<double>(now - start).count();
        sample.taken = taken;
        sample.good = sink.Count();
        sample.rssKb = status.rssKb;
        sample.listBytes = sink.ListBytes();
        sample.heapUsedMiB = status.heapUsedMiB;
        sample.heapFreeMiB = status.heapFreeMiB;
        samples.push_back(sample);
        std::printf("%8.1f %9d %9d %8d %8d %9.1f %9.1f %9.1f %9.1f %9.1f %7.2f\n", sample.seconds,
                    sample.taken, sample.good, progress.Threads, status.threads, MiB(status.rssKb),
                    MiB(status.hwmKb), static_cast<double>(sample.listBytes) / 1048576.0,
                    status.heapUsedMiB, status.heapFreeMiB, LoadOne());
        std::fflush(stdout);
        if (config.clearLists) {
          run.ClearGoodLists();
          sink.ListsCleared();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ended) run.Stop();
    const Status after = ReadStatus();
    std::printf(
        "\nrun %s after %.1f s: %d lines taken, %d good, %.0f lines/s; after the run "
        "(queue released): RSS %.1f MiB\n",
        ended ? "ended" : "STOPPED at --max-seconds", wallSeconds, taken, sink.Count(),
        taken / wallSeconds, MiB(after.rssKb));
  }
  const Status atEnd = ReadStatus();
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  std::printf("checker CPU time %.1f s; VmHWM %.1f MiB\n", CpuSeconds(), MiB(atEnd.hwmKb));

  // The sample nearest to 60 s, then everything after it.
  const auto first = std::find_if(samples.begin(), samples.end(),
                                  [](const Sample& s) { return s.seconds >= 59.5; });
  if (first == samples.end()) {
    std::printf("the run ended within its first minute: no growth after it to show\n");
    return ended ? 0 : 1;
  }
  long maxAfter = first->rssKb;
  for (auto it = first; it != samples.end(); ++it) maxAfter = std::max(maxAfter, it->rssKb);
  const Sample& last = samples.back();
  const auto growth = [&](long kb) {
    return 100.0 * static_cast<double>(kb - first->rssKb) / static_cast<double>(first->rssKb);
  };
  std::printf("RSS at %.0f s: %.1f MiB (%d lines taken)\n", first->seconds, MiB(first->rssKb),
              first->taken);
  std::printf("largest RSS after it: %.1f MiB, growth %+.1f%%\n", MiB(maxAfter), growth(maxAfter));
  std::printf("last sample, at %.0f s: %.1f MiB (%d lines taken), growth %+.1f%%\n", last.seconds,
              MiB(last.rssKb), last.taken, growth(last.rssKb));
  std::printf("growth after the first minute: %+.1f%% (%s the 10%% goal)\n", growth(maxAfter),
              growth(maxAfter) <= 10.0 ? "within" : "BEYOND");
  // The same without the good lists' own bytes.
  long maxRest = 0;
  for (auto it = first; it != samples.end(); ++it)
    maxRest = std::max(maxRest, it->rssKb - static_cast<long>(it->listBytes / 1024));
  const long restAt60 = first->rssKb - static_cast<long>(first->listBytes / 1024);
  std::printf(
      "without the good lists (%.1f MiB at %.0f s, %.1f MiB at the last sample): %.1f MiB at "
      "%.0f s, largest after it %.1f MiB, growth %+.1f%%\n",
      static_cast<double>(first->listBytes) / 1048576.0, first->seconds,
      static_cast<double>(last.listBytes) / 1048576.0, MiB(restAt60), first->seconds, MiB(maxRest),
      100.0 * static_cast<double>(maxRest - restAt60) / static_cast<double>(restAt60));
  // Once the last line has been taken, workers end and free their clients:
  // those samples say nothing of a run in its stride.
  double maxUsed = first->heapUsedMiB;
  double maxFree = first->heapFreeMiB;
  for (auto it = first; it != samples.end() && it->taken < config.lines; ++it) {
    maxUsed = std::max(maxUsed, it->heapUsedMiB);
    maxFree = std::max(maxFree, it->heapFreeMiB);
  }
  std::printf(
      "allocator, until the last line was taken: live blocks %.1f MiB at %.0f s, largest after "
      "it %.1f MiB; free space it keeps %.1f MiB, largest after it %.1f MiB\n",
      first->heapUsedMiB, first->seconds, maxUsed, first->heapFreeMiB, maxFree);
  return ended ? 0 : 1;
}
