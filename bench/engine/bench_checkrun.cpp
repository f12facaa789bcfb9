// Wall time, lines per second and peak memory of a check run over a list
// with a realistic mix of proxies, at several thread counts, next to the
// run's lower bound (the unavoidable waits divided by the thread count) and
// next to curl checking the same list in its parallel mode.
//
//   bench_checkrun [--lines N] [--timeout MS] [--threads 80,500,2000,5000]
//                  [--mode all|http|socks4|socks5] [--no-curl] [--https] [--public]
//                  [--dead-hosts-compare] [--geo [--geo-db FILE --asn-db FILE]] [--rounds N]
//                  [--seats-compare] [--lab-shares-processors] [--shares A,B,C,D,E,F]
//                  [--lab-loops N]
//
// --lab-loops gives the lab that many event loops (default: one per
// processor the bench may run on, as a pinned run is given by taskset).
// --public checks a list mixed as public lists are, 85% of it hosts that
// drop SYNs and 6% good proxies, instead of the default list with 40% good.
// --shares gives the mix itself: lines of each role per so many, in the
// order socks5, socks4, http, refuse, silent, syndrop (1,0,0,1,1,1 is a
// SOCKS5 list of good, refused, silent and SYN-dropping quarters).
//
// With --dead-hosts-compare each thread count checks the same list twice,
// each time in a child process of its own: once trying every kind of a host
// whose connect failed (RetryDeadHosts, "before") and once as the run does
// by default, one connect verdict per dead host ("now"). Each wall time is
// set beside the best schedule and the bound of the lines' unavoidable
// waits, and the good found beside the good expected; no curl run then.
// --rounds repeats each pair, the two in turned order every other time.
//
// With --https the test address is an nginx TLS site with a certificate of
// a test authority made for the run (trusted through the CA file), fetched
// through the lab's proxies: CONNECT tunnels and TLS over SOCKS.
//
// With --geo each thread count runs the same check twice, without databases
// and with a country and an AS database, and the two are set side by side
// (wall time, lines per second, peak memory, CPU time and the ratios); there
// is no curl run and no bound then. The databases are written at start for
// the loopback nets the lab listens on and a few thousand other networks, so
// that every look-up hits and decodes data in a tree of a realistic depth;
// --geo-db and --asn-db take given files instead. --rounds repeats each
// pair, the order of the two turned round every other time, so that a drift
// of the machine does not always fall on the same side.
//
// With --seats-compare each thread count runs twice, as the command line
// does (every worker takes a processor whenever it wakes) and on the
// window's processor seats, the two set one under the other; --rounds
// repeats each pair in turned order.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/numbers.h"
#include "common/processorseats.h"
#include "engine/run/checkrun.h"
#include "engine/run/processlimits.h"
#include "geo/geodb.h"
#include "net/socket/sockapi.h"
#include "support/lab.h"
#include "support/realservers.h"
#include "support/testgeodb.h"
#ifdef ZENTRELIX_WITH_OPENSSL
#include "support/testpki.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using zentrelix::test::Lab;
using zentrelix::test::LabOptions;

struct Config {
  int lines = 10000;
  int timeoutMs = 1000;
  std::vector<int> threads = {80, 500, 2000, 5000};
  CheckMode mode = CheckMode::ALL;
  bool curl = true;
  bool https = false;
  // The test address and what a good answer holds; the CA file trusted for
  // an "https" address ("" none).
  std::string url;
  std::string marker;
  std::string caFile;
  // A list as public lists are: mostly hosts that drop SYNs, few good.
  bool publicMix = false;
  // Every kind of a dead host tried and one verdict per dead host, side by side.
  bool deadHostsCompare = false;
  // Without and with the databases, side by side; the files given ("" for
  // ones written at start), and the pairs run per thread count.
  bool geo = false;
  std::string countryDb;
  std::string asnDb;
  int rounds = 1;
  // The lab scheduled before the checker's threads, as separate machines
  // would be; without it the two share the processors, and the checker's
  // waits for a processor show in its fetches made again.
  bool labUrgent = true;
  // Each thread count also with the window's processor seats, beside the
  // run without, in alternating order.
  bool seatsCompare = false;
  // The lab's event loops; 0 for one per processor.
  int labLoops = 0;
  // The mix's shares in kRoles' order; empty for the default or --public.
  std::vector<int> shares;
};

const char* const kRoles[] = {"socks5", "socks4", "http", "refuse", "silent", "syndrop"};
constexpr int kRoleCount = 6;

// How many lines of each role (in kRoles' order) there are per so many:
// about 40% good across the three protocols, 20% refusing, 20% accepting and
// staying silent, 20% dropping SYNs; or, as a list gathered from public
// sources is, 85% dropping SYNs, 5% refusing, 4% silent and 6% good.
constexpr int kDefaultShares[kRoleCount] = {2, 2, 2, 3, 3, 3};
constexpr int kPublicShares[kRoleCount] = {2, 2, 2, 5, 4, 85};

// The list's lines, shuffled with a fixed seed, and the role of each.
struct Mix {
  std::vector<std::string> lines;
  std::vector<int> roles;  // of each line
  int perRole[kRoleCount] = {};
  int waiting = 0;          // silent or dropping SYNs
  int good[3] = {0, 0, 0};  // socks5, socks4, http
};

class CountingSink : public ResultSink {
 public:
  void ResultLine(const std::string&) override { FCount.fetch_add(1); }
  int Count() const { return FCount.load(); }

 private:
  std::atomic<int> FCount{0};
};

// Counts, besides the good lines, the records of every verdict whose entry
// address the databases placed: the proof that the look-ups hit.
class LocatingSink : public CountingSink {
 public:
  void ResultRecord(const CheckRecord& record) override {
    Note(record);
    ResultLine(record.ResultLine());
  }
  void NotGoodRecord(const CheckRecord& record) override {
    Note(record);
    // A good proxy's own kind that was not good: a loss, by its reason.
    const auto role = FGoodKindOf.find(record.Line);
    if (role != FGoodKindOf.end() && role->second == record.Kind)
      FLost[static_cast<std::size_t>(record.Reason)].fetch_add(1);
  }
  int Located() const { return FLocated.load(); }
  // The lines of good proxies and the kind each is good in.
  void KnowGood(const Mix& mix) {
    static constexpr ProxyKind kKinds[] = {ProxyKind::SOCKS5, ProxyKind::SOCKS4, ProxyKind::HTTP};
    for (std::size_t i = 0; i < mix.lines.size(); ++i)
      if (mix.roles[i] < 3) FGoodKindOf[mix.lines[i]] = kKinds[mix.roles[i]];
  }
  // "timeout 12, refused 3": why good proxies were lost; "" when none was.
  std::string LostReasons() const {
    std::string text;
    for (std::size_t i = 0; i < FLost.size(); ++i) {
      const int count = FLost[i].load();
      if (count == 0) continue;
      if (!text.empty()) text += ", ";
      text += std::string(FailReasonName(static_cast<FailReason>(i))) + " " + std::to_string(count);
    }
    return text;
  }

 private:
  std::unordered_map<std::string, ProxyKind> FGoodKindOf;
  std::array<std::atomic<int>, 16> FLost{};
  void Note(const CheckRecord& record) {
    if (!record.EntryPlace.Country.empty() && record.EntryPlace.Asn != 0) FLocated.fetch_add(1);
  }
  std::atomic<int> FLocated{0};
};

struct RunFigures {
  double wallSeconds = 0;
  // Until every worker thread was created: Start returns once the first
  // runs and the others start beside the run, so the poll sees it (within
  // its period).
  double startSeconds = 0;
  long peakRssKb = 0;
  double cpuSeconds = 0;  // user and system time of the checker alone
  int good = 0;
  int workers = 0;
  int located = 0;  // records whose entry address the databases placed
};

// The databases of a run: none when both paths are empty.
struct GeoFiles {
  std::string country;
  std::string asn;
};

Mix BuildMix(const Lab& lab, int count, const int (&shares)[kRoleCount]) {
  Mix mix;
  // One role after the other within each round of the shares, then shuffled.
  std::vector<int> pattern;
  for (int role = 0; role < kRoleCount; ++role)
    pattern.insert(pattern.end(), static_cast<std::size_t>(shares[role]), role);
  std::vector<std::size_t> next(kRoleCount, 0);
  for (int i = 0; i < count; ++i) {
    const int role = pattern[static_cast<std::size_t>(i) % pattern.size()];
    const auto endpoints = lab.Endpoints(kRoles[role]);
    std::size_t& taken = next[static_cast<std::size_t>(role)];
    mix.lines.push_back(endpoints[taken++ % endpoints.size()].HostPort());
    mix.roles.push_back(role);
    ++mix.perRole[role];
    if (role < 3) ++mix.good[role];
    if (role == 4 || role == 5) ++mix.waiting;
  }
  std::vector<std::size_t> order(mix.lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 shuffle(12345);
  std::shuffle(order.begin(), order.end(), shuffle);
  Mix shuffled = mix;
  for (std::size_t i = 0; i < order.size(); ++i) {
    shuffled.lines[i] = mix.lines[order[i]];
    shuffled.roles[i] = mix.roles[order[i]];
  }
  return shuffled;
}

// The wall time of an ideal run without any cost of its own: each line, in
// the order the run takes them (from the end of the list), goes to the
// worker that is free first and takes what that line takes alone. Unlike
// the plain average, this counts that a few workers draw several of the
// slowest lines when each has only a couple. With a ramp the workers join
// one after the other, evenly over that many seconds, as threads that take
// a while to create do.
double ScheduleBound(const Mix& mix, const std::vector<double>& perLine, int threads,
                     double rampSeconds = 0) {
  std::priority_queue<double, std::vector<double>, std::greater<>> freeAt;
  for (int i = 0; i < threads; ++i) freeAt.push(rampSeconds * i / threads);
  double end = 0;
  for (auto it = mix.roles.rbegin(); it != mix.roles.rend(); ++it) {
    const int role = *it;
    const double start = freeAt.top();
    freeAt.pop();
    const double done = start + perLine[static_cast<std::size_t>(role)];
    end = std::max(end, done);
    freeAt.push(done);
  }
  return end;
}

// The run's settings for the bench's mode, address, timeout and threads.
RunConfig CheckSettings(const Config& config, int threads, bool retryDeadHosts = false) {
  RunConfig settings;
  settings.Mode = config.mode;
  settings.TestUrl = config.url;
  settings.Marker = config.marker;
  settings.CAFile = config.caFile;
  settings.Threads = threads;
  settings.TimeoutMs = config.timeoutMs;
  settings.RetryDeadHosts = retryDeadHosts;
  return settings;
}

// What one line of each role costs when checked alone: the waits no thread
// count can avoid (timeouts of silent peers, SYNs never answered, a proxy of
// one protocol waiting for the rest of another protocol's handshake). With
// the default settings a host that drops SYNs costs one connect wait, since
// its kinds after the first are not tried; retrying dead hosts, one a kind.
std::vector<double> CalibrateRoles(const Lab& lab, const Config& config,
                                   bool retryDeadHosts = false) {
  std::vector<double> seconds;
  for (const char* role : kRoles) {
    CountingSink sink;
    CheckRun run(sink);
    const RunConfig settings = CheckSettings(config, 1, retryDeadHosts);
    const auto start = Clock::now();
    run.Start({lab.Endpoint(role).HostPort()}, settings);
    while (!run.Tick().Ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return seconds;
}

// Runs the check in a child process, so that each run's peak memory is its own.
// The databases are opened there too, before the clock starts, as a front
// end opens them before its run.
// With `seats` above 0 the workers compute on that many processor seats, as
// the window's do.
RunFigures RunChecker(const Mix& mix, const RunConfig& settings, const GeoFiles& geo = {},
                      int seats = 0) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    RaiseOpenFileLimit();
    TSocketLibraryScope sockets;
    LocatingSink sink;
    sink.KnowGood(mix);
    RunFigures figures;
    {
      CheckRun run(sink);
      run.SetProcessorSeats(seats);
      if (!geo.country.empty() || !geo.asn.empty())
        run.SetPlaces(std::make_shared<const geo::Places>(geo.country, geo.asn));
      const auto start = Clock::now();
      figures.workers = run.Start(mix.lines, settings);
      figures.startSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      bool allStarted = run.StartedWorkers() >= figures.workers;
      // Polled more often than a window's progress timer would, so that the
      // end of the run is seen within a few milliseconds.
      RunProgress progress;
      while (!(progress = run.Tick()).Ended) {
        if (!allStarted && run.StartedWorkers() >= figures.workers) {
          allStarted = true;
          figures.startSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      figures.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      // The last workers may start only as the run ends, in the poll that
      // sees it end.
      if (!allStarted && run.StartedWorkers() >= figures.workers) {
        figures.startSeconds = figures.wallSeconds;
      } else if (!allStarted) {
        std::fprintf(stderr, "  %d workers: only %d started, the system refused the next\n",
                     figures.workers, run.StartedWorkers());
      }
      if (progress.OurSideFailures > 0) {
        std::fprintf(stderr, "  %d workers: %d fetches made again for this machine's want\n",
                     figures.workers, progress.OurSideFailures);
      }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    figures.peakRssKb = usage.ru_maxrss;
    figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    figures.good = sink.Count();
    figures.located = sink.Located();
    if (const std::string lost = sink.LostReasons(); !lost.empty())
      std::fprintf(stderr, "  %d workers: good proxies lost: %s\n", figures.workers, lost.c_str());
    const ssize_t written = write(pipeFds[1], &figures, sizeof figures);
    _exit(written == sizeof figures ? 0 : 1);
  }
  close(pipeFds[1]);
  RunFigures figures;
  const ssize_t got = read(pipeFds[0], &figures, sizeof figures);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != sizeof figures) std::fprintf(stderr, "checker run failed\n");
  return figures;
}

// The same list through one curl process in parallel mode: a config file with
// one transfer per proxy and kind, separated by "next", each writing its body
// to a file of its own; then the files holding the marker are counted.
RunFigures RunCurl(const Mix& mix, const Config& config, int parallel, const std::string& workDir) {
  namespace fs = std::filesystem;
  const fs::path outDir = fs::path(workDir) / ("curl-" + std::to_string(parallel));
  fs::remove_all(outDir);
  fs::create_directories(outDir);
  const fs::path configPath = outDir / "transfers.conf";
  {
    std::ofstream conf(configPath);
    const double maxTime = config.timeoutMs / 1000.0;
    int n = 0;
    for (const auto& line : mix.lines) {
      std::vector<std::string> proxies;
      if (config.mode == CheckMode::ALL || config.mode == CheckMode::SOCKS5)
        proxies.push_back("socks5-hostname = \"" + line + "\"");
      if (config.mode == CheckMode::ALL || config.mode == CheckMode::SOCKS4)
        proxies.push_back("socks4 = \"" + line + "\"");
      if (config.mode == CheckMode::ALL || config.mode == CheckMode::HTTP)
        proxies.push_back("proxy = \"http://" + line + "\"");
      for (const auto& proxy : proxies) {
        // Between transfers only: a "next" after the last one starts a
        // transfer without a URL, and curl gives up on the whole list.
        if (n > 0) conf << "next\n";
        conf << "url = \"" << config.url << "\"\n"
             << proxy << "\n"
             << (config.caFile.empty() ? "" : "cacert = \"" + config.caFile + "\"\n")
             << "max-time = " << maxTime << "\nconnect-timeout = " << maxTime << "\n"
             << "fail\nsilent\n"
             << "output = \"" << (outDir / std::to_string(n++)).string() << "\"\n";
      }
    }
  }
  const auto start = Clock::now();
  const std::string command = "curl -Z --parallel-max " + std::to_string(parallel) + " -K '" +
                              configPath.string() + "' >/dev/null 2>&1; grep -rlF -e '" +
                              config.marker + "' '" + outDir.string() + "' | wc -l";
  RunFigures figures;
  if (FILE* p = popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%d", &figures.good) != 1) figures.good = -1;
    pclose(p);
  }
  figures.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  figures.peakRssKb = usage.ru_maxrss;
  figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  figures.workers = parallel;
  fs::remove_all(outDir);
  return figures;
}

// A country database and an AS database over the loopback nets (127.0.0.0/8
// and nets inside it, the lab's among them) and a few thousand generated
// networks in private and documentation ranges, IPv4 and IPv6, each with its
// own data, as the two kinds of file carry it.
GeoFiles WriteGeoFiles(const std::string& dir) {
  using zentrelix::test::GeoNetwork;
  const char* const kCountries[] = {"DE", "NL", "US", "FR", "GB", "JP", "BR", "PL",
                                    "SE", "CA", "AU", "IN", "IT", "ES", "CH", "FI"};
  std::vector<GeoNetwork> countries;
  std::vector<GeoNetwork> networks;
  const auto add = [&](const std::string& cidr, std::size_t n) {
    countries.push_back({cidr, kCountries[n % 16], 0, "", false});
    networks.push_back({cidr, "", static_cast<std::uint32_t>(64512 + n % 1000),
                        "Example Net " + std::to_string(n)});
  };
  // The whole /8 first: the nets inserted after it take their part of it.
  std::size_t n = 0;
  add("127.0.0.0/8", n++);
  add("127.0.0.0/24", n++);
  add("127.0.1.0/24", n++);
  for (int k = 1; k < 16; ++k) add("127." + std::to_string(k) + ".0.0/16", n++);
  for (const char* doc : {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}) add(doc, n++);
  for (int i = 0; i < 2000; ++i)
    add("10." + std::to_string(i / 256 * 16) + "." + std::to_string(i % 256) + ".0/24", n++);
  for (int i = 0; i < 500; ++i)
    add("172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".0/24", n++);
  for (int i = 0; i < 256; ++i) add("192.168." + std::to_string(i) + ".0/24", n++);
  for (int i = 0; i < 1000; ++i) {
    char cidr[32];
    std::snprintf(cidr, sizeof cidr, "2001:db8:%x::/48", static_cast<unsigned>(i * 61));
    add(cidr, n++);
  }
  GeoFiles files{dir + "/country.mmdb", dir + "/asn.mmdb"};
  zentrelix::test::WriteGeoDb(files.country, countries);
  zentrelix::test::WriteGeoDb(files.asn, networks);
  return files;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> values;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    int value = 0;
    std::from_chars(item.data(), item.data() + item.size(), value);
    if (value > 0) values.push_back(value);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return values;
}

// Six counts, each 0 or more, not all 0; empty otherwise.
std::vector<int> ParseShares(const char* text) {
  std::vector<int> values;
  std::string_view rest(text);
  int sum = 0;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    int value = -1;
    std::from_chars(item.data(), item.data() + item.size(), value);
    if (value < 0) return {};
    values.push_back(value);
    sum += value;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return values.size() == static_cast<std::size_t>(kRoleCount) && sum > 0 ? values
                                                                          : std::vector<int>{};
}

// Each thread count without and with the databases, side by side.
int GeoMain(const Config& config, const Mix& mix, int expectedGood) {
  namespace fs = std::filesystem;
  GeoFiles files{config.countryDb, config.asnDb};
  fs::path written;
  if (files.country.empty() && files.asn.empty()) {
    const std::string why = zentrelix::test::GeoDbWriterUnavailable();
    if (!why.empty()) {
      std::fprintf(stderr, "--geo can't write its databases: %s; give --geo-db and --asn-db\n",
                   why.c_str());
      return 2;
    }
    written = fs::temp_directory_path() / ("zentrelix-bench-geo-" + std::to_string(getpid()));
    fs::create_directories(written);
    const auto start = Clock::now();
    try {
      files = WriteGeoFiles(written.string());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
    std::printf("databases written in %.1f s\n",
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Opened here once, so that a file that is no database stops the bench
  // before any run rather than in a child.
  try {
    geo::Places places(files.country, files.asn);
  } catch (const geo::GeoDbError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  const auto size = [](const std::string& path) {
    std::error_code error;
    return path.empty() ? 0.0 : static_cast<double>(fs::file_size(path, error)) / 1024.0;
  };
  std::printf(
      "list: %d lines (%d socks5, %d socks4, %d http good; %d refusing, %d silent, %d "
      "dropping SYNs), timeout %d ms, expected good results %d\n"
      "country database %s (%.0f KiB), AS database %s (%.0f KiB)\n"
      "located: records of the run with the databases whose entry address has a country and "
      "an AS; ratio: with / without\n\n",
      config.lines, mix.perRole[0], mix.perRole[1], mix.perRole[2], mix.perRole[3], mix.perRole[4],
      mix.perRole[5], config.timeoutMs, expectedGood,
      files.country.empty() ? "none" : files.country.c_str(), size(files.country),
      files.asn.empty() ? "none" : files.asn.c_str(), size(files.asn));
  std::printf("%-8s %5s | %8s %8s %6s | %8s %8s | %8s %8s %6s | %7s %7s %6s | %6s %6s %8s\n",
              "workers", "round", "wall s", "+geo", "ratio", "lines/s", "+geo", "RSS MiB", "+geo",
              "ratio", "CPU s", "+geo", "ratio", "good", "+geo", "located");
  for (const int threads : config.threads) {
    for (int round = 0; round < config.rounds; ++round) {
      RunFigures plain;
      RunFigures located;
      if (round % 2 == 0) {
        plain = RunChecker(mix, CheckSettings(config, threads));
        located = RunChecker(mix, CheckSettings(config, threads), files);
      } else {
        located = RunChecker(mix, CheckSettings(config, threads), files);
        plain = RunChecker(mix, CheckSettings(config, threads));
      }
      const double plainRss = static_cast<double>(plain.peakRssKb) / 1024.0;
      const double locatedRss = static_cast<double>(located.peakRssKb) / 1024.0;
      std::printf(
          "%-8d %5d | %8.2f %8.2f %6.3f | %8.0f %8.0f | %8.1f %8.1f %6.3f | %7.2f %7.2f %6.3f | "
          "%6d %6d %8d\n",
          plain.workers, round + 1, plain.wallSeconds, located.wallSeconds,
          located.wallSeconds / plain.wallSeconds, config.lines / plain.wallSeconds,
          config.lines / located.wallSeconds, plainRss, locatedRss, locatedRss / plainRss,
          plain.cpuSeconds, located.cpuSeconds, located.cpuSeconds / plain.cpuSeconds, plain.good,
          located.good, located.located);
      std::fflush(stdout);
    }
  }
  if (!written.empty()) fs::remove_all(written);
  return 0;
}

// The waits no run avoids: each role's cost of one line alone, times its
// lines.
double UnavoidableWaits(const std::vector<double>& perLine, const Mix& mix) {
  double seconds = 0;
  for (int r = 0; r < kRoleCount; ++r)
    seconds += perLine[static_cast<std::size_t>(r)] * mix.perRole[r];
  return seconds;
}

// The list's first line of every table.
void PrintListHead(const Config& config, const Mix& mix, int expectedGood) {
  std::printf(
      "list: %d lines (%d socks5, %d socks4, %d http good; %d refusing, %d silent, %d "
      "dropping SYNs), mode %s, timeout %d ms, expected good results %d, test address %s\n",
      config.lines, mix.perRole[0], mix.perRole[1], mix.perRole[2], mix.perRole[3], mix.perRole[4],
      mix.perRole[5], config.mode == CheckMode::ALL ? "ALL" : "single", config.timeoutMs,
      expectedGood, config.url.c_str());
}

// Each thread count with every kind of a dead host tried and without,
// beside the best schedule and the bound of the waits no run avoids.
int DeadHostsMain(const Lab& lab, const Config& config, const Mix& mix, int expectedGood) {
  std::vector<double> perLine;
  std::vector<double> perLineRetrying;
  {
    TSocketLibraryScope sockets;
    perLine = CalibrateRoles(lab, config);
    perLineRetrying = CalibrateRoles(lab, config, true);
  }
  const double waitSeconds = UnavoidableWaits(perLine, mix);
  PrintListHead(config, mix, expectedGood);
  for (const bool retrying : {false, true}) {
    const auto& costs = retrying ? perLineRetrying : perLine;
    std::printf("one line alone, %s (s):", retrying ? "before" : "now   ");
    for (int r = 0; r < kRoleCount; ++r)
      std::printf(" %s %.3f", kRoles[r], costs[static_cast<std::size_t>(r)]);
    std::printf("\n");
  }
  std::printf(
      "unavoidable waits of the whole list (the \"now\" costs: one connect wait per host that "
      "drops SYNs, one timeout per kind for a silent one): %.0f s\n"
      "before: every kind of a host whose connect failed is tried; now: one connect verdict per "
      "dead host\n"
      "sched s: the lines in the order the run takes them (from the end), each to the first "
      "free worker, each costing its unavoidable waits; own s: the same with each run's own costs "
      "of one line alone; ramped s: own s with the workers joining one after the other, evenly "
      "over the run's start s; bound s: the waits / workers; start s: until every worker thread "
      "was created\n\n",
      waitSeconds);
  std::printf(
      "%-8s %5s %-6s | %6s %8s | %8s %8s %8s %8s %8s | %10s %10s %11s | %7s %8s %7s | %10s\n",
      "workers", "round", "run", "good", "expected", "wall s", "sched s", "own s", "ramped s",
      "bound s", "wall/sched", "wall/bound", "wall/ramped", "start s", "RSS MiB", "CPU s",
      "before/now");
  for (const int threads : config.threads) {
    const double sched = ScheduleBound(mix, perLine, threads);
    const double schedRetrying = ScheduleBound(mix, perLineRetrying, threads);
    const double bound = waitSeconds / threads;
    for (int round = 0; round < config.rounds; ++round) {
      RunFigures before;
      RunFigures now;
      if (round % 2 == 0) {
        before = RunChecker(mix, CheckSettings(config, threads, true));
        now = RunChecker(mix, CheckSettings(config, threads));
      } else {
        now = RunChecker(mix, CheckSettings(config, threads));
        before = RunChecker(mix, CheckSettings(config, threads, true));
      }
      const auto row = [&](const char* name, const RunFigures& f, double own,
                           const std::vector<double>& costs, const std::string& ratio) {
        const double ramped = ScheduleBound(mix, costs, threads, f.startSeconds);
        std::printf(
            "%-8d %5d %-6s | %6d %8d | %8.2f %8.2f %8.2f %8.2f %8.2f | %10.2f %10.2f %11.2f | "
            "%7.2f %8.1f %7.2f | %10s\n",
            f.workers, round + 1, name, f.good, expectedGood, f.wallSeconds, sched, own, ramped,
            bound, f.wallSeconds / sched, f.wallSeconds / bound, f.wallSeconds / ramped,
            f.startSeconds, static_cast<double>(f.peakRssKb) / 1024.0, f.cpuSeconds, ratio.c_str());
      };
      char ratio[32];
      std::snprintf(ratio, sizeof ratio, "%.2f", before.wallSeconds / now.wallSeconds);
      row("before", before, schedRetrying, perLineRetrying, "");
      row("now", now, sched, perLine, ratio);
      if (before.good != now.good || now.good != expectedGood)
        std::printf("         good differs: before %d, now %d, expected %d\n", before.good,
                    now.good, expectedGood);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--lines" && hasValue)
      config.lines = ReadInt32(argv[++i]).value_or(0);
    else if (arg == "--timeout" && hasValue)
      config.timeoutMs = ReadInt32(argv[++i]).value_or(0);
    else if (arg == "--threads" && hasValue)
      config.threads = ParseList(argv[++i]);
    else if (arg == "--no-curl")
      config.curl = false;
    else if (arg == "--https")
      config.https = true;
    else if (arg == "--public")
      config.publicMix = true;
    else if (arg == "--dead-hosts-compare")
      config.deadHostsCompare = true;
    else if (arg == "--geo")
      config.geo = true;
    else if (arg == "--geo-db" && hasValue)
      config.countryDb = argv[++i];
    else if (arg == "--asn-db" && hasValue)
      config.asnDb = argv[++i];
    else if (arg == "--lab-shares-processors")
      config.labUrgent = false;
    else if (arg == "--seats-compare")
      config.seatsCompare = true;
    else if (arg == "--shares" && hasValue) {
      config.shares = ParseShares(argv[++i]);
      if (config.shares.empty()) {
        std::fprintf(stderr, "--shares wants six counts, 0 or more, not all 0\n");
        return 2;
      }
    } else if (arg == "--lab-loops" && hasValue)
      config.labLoops = std::max(0, ReadInt32(argv[++i]).value_or(0));
    else if (arg == "--rounds" && hasValue)
      config.rounds = std::max(1, ReadInt32(argv[++i]).value_or(1));
    else if (arg == "--mode" && hasValue) {
      const std::string mode = argv[++i];
      config.mode = mode == "http"     ? CheckMode::HTTP
                    : mode == "socks4" ? CheckMode::SOCKS4
                    : mode == "socks5" ? CheckMode::SOCKS5
                                       : CheckMode::ALL;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--lines N] [--timeout MS] [--threads A,B,...] "
                   "[--mode all|http|socks4|socks5] [--no-curl] [--https] [--public] "
                   "[--dead-hosts-compare] [--geo [--geo-db FILE --asn-db FILE]] [--rounds N] "
                   "[--lab-shares-processors] [--seats-compare] [--shares A,B,C,D,E,F] "
                   "[--lab-loops N]\n",
                   argv[0]);
      return 2;
    }
  }
  RaiseOpenFileLimit();

  LabOptions options;
  options.socks5 = 20;
  options.socks4 = 20;
  options.http = 20;
  options.refuse = 20;
  options.silent = 20;
  options.syndrop = 20;
  options.maxSeconds = 3600;
  // Thousands of checker threads would otherwise starve the lab's one
  // thread, and the run would measure the lab.
  options.urgent = config.labUrgent;
  options.loops = config.labLoops;
  Lab lab(options);
  config.url = lab.SiteUrl();
  config.marker = lab.Marker();
#ifdef ZENTRELIX_WITH_OPENSSL
  std::unique_ptr<zentrelix::test::TestPki> pki;
  std::unique_ptr<zentrelix::test::NginxTlsServer> site;
  if (config.https) {
    pki = std::make_unique<zentrelix::test::TestPki>();
    site = std::make_unique<zentrelix::test::NginxTlsServer>(pki->Server().cert, pki->Server().key,
                                                             lab.Marker(), 2);
    config.url = site->Url("/");
    config.caFile = pki->CaFile();
  }
#else
  if (config.https) {
    std::fprintf(stderr, "--https needs a build with OpenSSL\n");
    return 2;
  }
#endif
  int shares[kRoleCount];
  for (int r = 0; r < kRoleCount; ++r) {
    shares[r] = !config.shares.empty() ? config.shares[static_cast<std::size_t>(r)]
                : config.publicMix     ? kPublicShares[r]
                                       : kDefaultShares[r];
  }
  const Mix mix = BuildMix(lab, config.lines, shares);
  int expectedGood = mix.good[0] + mix.good[1] + mix.good[2];
  if (config.mode == CheckMode::SOCKS5) expectedGood = mix.good[0];
  if (config.mode == CheckMode::SOCKS4) expectedGood = mix.good[1];
  if (config.mode == CheckMode::HTTP) expectedGood = mix.good[2];

  if (config.geo) return GeoMain(config, mix, expectedGood);
  if (config.deadHostsCompare) return DeadHostsMain(lab, config, mix, expectedGood);

  std::vector<double> perLine;
  {
    TSocketLibraryScope sockets;
    perLine = CalibrateRoles(lab, config);
  }
  const double waitSeconds = UnavoidableWaits(perLine, mix);
  PrintListHead(config, mix, expectedGood);
  std::printf("one line alone (s):");
  for (int r = 0; r < kRoleCount; ++r)
    std::printf(" %s %.3f", kRoles[r], perLine[static_cast<std::size_t>(r)]);
  std::printf("\nunavoidable waits of the whole list: %.0f s; bound = that / concurrency\n\n",
              waitSeconds);
  std::printf(
      "sched s: the same lines in the same order handed to the first free of the workers, "
      "each taking what it takes alone; start s: until every worker thread was created "
      "(0 for curl)\n\n");
  std::printf("%-22s %8s %8s %10s %10s %10s %12s %10s %12s %8s %8s %8s\n", "run", "workers", "good",
              "wall s", "lines/s", "bound s", "wall/bound", "sched s", "wall/sched", "start s",
              "RSS MiB", "CPU s");
  const auto row = [&](const std::string& name, const RunFigures& f, int concurrency) {
    const double bound = waitSeconds / concurrency;
    const double sched = ScheduleBound(mix, perLine, concurrency);
    std::printf("%-22s %8d %8d %10.2f %10.0f %10.2f %12.2f %10.2f %12.2f %8.2f %8.1f %8.2f\n",
                name.c_str(), f.workers, f.good, f.wallSeconds, config.lines / f.wallSeconds, bound,
                f.wallSeconds / bound, sched, f.wallSeconds / sched, f.startSeconds,
                static_cast<double>(f.peakRssKb) / 1024.0, f.cpuSeconds);
    std::fflush(stdout);
  };
  const int seats = ProcessorSeatsForThisMachine();
  for (int threads : config.threads) {
    for (int round = 0; round < config.rounds; ++round) {
      if (!config.seatsCompare) {
        row("zentrelix " + std::to_string(threads), RunChecker(mix, CheckSettings(config, threads)),
            threads);
        continue;
      }
      RunFigures plain;
      RunFigures seated;
      if (round % 2 == 0) {
        plain = RunChecker(mix, CheckSettings(config, threads));
        seated = RunChecker(mix, CheckSettings(config, threads), {}, seats);
      } else {
        seated = RunChecker(mix, CheckSettings(config, threads), {}, seats);
        plain = RunChecker(mix, CheckSettings(config, threads));
      }
      row("zentrelix " + std::to_string(threads), plain, threads);
      row("  seats " + std::to_string(seats), seated, threads);
    }
  }
  if (config.curl) {
    const std::string workDir = std::filesystem::temp_directory_path() / "zentrelix-bench-curl";
    for (int threads : config.threads) {
      // curl caps its parallel transfers at 300.
      const int parallel = std::min(threads, 300);
      const RunFigures f = RunCurl(mix, config, parallel, workDir);
      row("curl -Z " + std::to_string(parallel), f, parallel);
    }
    std::filesystem::remove_all(workDir);
  }
  return 0;
}
