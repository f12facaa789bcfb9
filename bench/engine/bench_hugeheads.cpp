// Peak memory of a check run whose proxies answer with huge header blocks:
// every answer is a status line, 990 header lines of 65,000 bytes (each
// within the check's line cap, their count within its line-count cap) and
// then a good page. The same run against proxies that answer the page with
// an ordinary head is the row to compare with.
//
//   bench_hugeheads [--lines N] [--threads N] [--timeout MS]
//
// The proxies run in a child process (this program again, with --serve),
// so the figures are the checker's alone. Before each row the process's
// peak RSS (VmHWM) is reset to its current RSS, so each row shows its own
// peak.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_servers.h"
#include "common/numbers.h"
#include "engine/check/checklimits.h"
#include "engine/run/checkrun.h"
#include "engine/run/processlimits.h"
#include "net/socket/sockapi.h"
#include "support/childprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMarker[] = "ZentrelixMarker-OK";
constexpr int kHugeLines = 990;
constexpr std::size_t kHugeLineBytes = 65000;  // with its CR LF
constexpr double kGoalMiB = 100.0;

struct Config {
  int lines = 800;
  int threads = 80;
  int timeoutMs = 5000;
};

std::string Page() { return std::string("<html>") + kMarker + "</html>"; }

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the request head; false when the client went first.
bool ReadRequestHead(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// A proxy that answers every request on its connection with `head`
// followed by `hugeLines` copies of `line` and the page, until the client
// goes. One copy of the line serves every connection.
benchhttp::TLoopbackServer::THandler Answerer(std::shared_ptr<const std::string> line,
                                              int hugeLines) {
  return [line, hugeLines](int fd, const std::atomic<bool>& stop) {
    const std::string page = Page();
    while (!stop.load() && ReadRequestHead(fd)) {
      if (!SendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
      for (int i = 0; i < hugeLines; ++i) {
        if (!SendAll(fd, *line)) return;
      }
      if (!SendAll(fd, "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page)) {
        return;
      }
    }
  };
}

// The child: both proxies, their ports on stdout, until stdin closes.
int Serve() {
  const auto line = std::make_shared<const std::string>(
      "X-Filler: " + std::string(kHugeLineBytes - 12, 'f') + "\r\n");
  benchhttp::TLoopbackServer plain(Answerer(line, 0));
  benchhttp::TLoopbackServer huge(Answerer(line, kHugeLines));
  std::printf("%u %u\n", plain.Port(), huge.Port());
  std::fflush(stdout);
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string text;
  for (int i = 0; i < 100 && std::getline(in, text); ++i) {
    if (text.rfind(field, 0) != 0) continue;
    long value = 0;
    const auto start = text.find_first_of("0123456789");
    if (start != std::string::npos) {
      std::from_chars(text.data() + start, text.data() + text.size(), value);
    }
    return value;
  }
  return -1;
}

// Sets VmHWM to the current RSS; false where the system does not allow it.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

class CountingSink : public ResultSink {
 public:
  void ResultLine(const std::string&) override {}
  void ResultRecord(const CheckRecord&) override { FGood.fetch_add(1); }
  int Good() const { return FGood.load(); }

 private:
  std::atomic<int> FGood{0};
};

struct Row {
  int good = 0;
  double seconds = 0;
  double peakMiB = 0;
  bool ended = false;
};

Row RunRow(const Config& config, std::uint16_t port) {
  const std::vector<std::string> lines(static_cast<std::size_t>(config.lines),
                                       "127.0.0.1:" + std::to_string(port));
  CountingSink sink;
  Row row;
  {
    CheckRun run(sink);
    RunConfig settings;
    settings.Mode = CheckMode::HTTP;
    // The proxies answer without fetching: any address will do.
    settings.TestUrl = "http://127.0.0.1:9/page";
    settings.Marker = kMarker;
    ResetPeak();
    const auto start = Clock::now();
    settings.Threads = config.threads;
    settings.TimeoutMs = config.timeoutMs;
    run.Start(lines, settings);
    const auto limit = start + std::chrono::minutes(10);
    while (Clock::now() < limit) {
      if (run.Tick().Ended) {
        row.ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!row.ended) run.Stop();
    row.peakMiB = static_cast<double>(StatusKb("VmHWM:")) / 1024.0;
  }
  row.good = sink.Good();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--serve") return Serve();
    if (arg == "--lines" && hasValue) {
      config.lines = ReadInt32(argv[++i]).value_or(0);
    } else if (arg == "--threads" && hasValue) {
      config.threads = ReadInt32(argv[++i]).value_or(0);
    } else if (arg == "--timeout" && hasValue) {
      config.timeoutMs = ReadInt32(argv[++i]).value_or(0);
    } else {
      std::fprintf(stderr, "usage: %s [--lines N] [--threads N] [--timeout MS]\n", argv[0]);
      return 2;
    }
  }
  if (config.lines <= 0 || config.threads <= 0 || config.timeoutMs <= 0) {
    std::fprintf(stderr, "every value must be positive\n");
    return 2;
  }
  RaiseOpenFileLimit();

  zentrelix::test::ChildProcess proxies;
  zentrelix::test::ChildOptions options;
  options.stdinPipe = true;
  options.stdoutPipe = true;
  proxies.Start({"/proc/self/exe", "--serve"}, options);
  std::string ports;
  if (!proxies.ReadLine(ports, Clock::now() + std::chrono::seconds(10))) {
    std::fprintf(stderr, "the proxies did not start\n");
    return 1;
  }
  unsigned plainPort = 0;
  unsigned hugePort = 0;
  if (std::sscanf(ports.c_str(), "%u %u", &plainPort, &hugePort) != 2) return 1;

  TSocketLibraryScope sockets;
  std::printf("%d lines naming the same local proxy, %d workers, HTTP mode, timeout %d ms\n",
              config.lines, config.threads, config.timeoutMs);
  std::printf(
      "huge head: %d header lines of %zu bytes (%.1f MiB an answer); header block cap %zu "
      "bytes\n",
      kHugeLines, kHugeLineBytes,
      static_cast<double>(kHugeLines) * static_cast<double>(kHugeLineBytes) / 1048576.0,
      kCheckMaxHeaderBlock);
  std::printf("peak: the process's VmHWM, reset to the RSS before each row%s\n\n",
              ResetPeak() ? "" : " (NOT reset: the system refused)");
  std::printf("%-30s %7s %7s %9s %14s %10s\n", "proxies", "lines", "good", "wall s", "peak RSS MiB",
              "goal MiB");
  struct Named {
    const char* name;
    std::uint16_t port;
  };
  const Named rows[] = {{"ordinary head (peer row)", static_cast<std::uint16_t>(plainPort)},
                        {"huge head, 990 x 65,000 B", static_cast<std::uint16_t>(hugePort)}};
  bool withinGoal = true;
  for (const Named& named : rows) {
    const Row row = RunRow(config, named.port);
    const bool huge = named.port == hugePort;
    std::printf("%-30s %7d %7d %9.2f %14.1f %10s%s\n", named.name, config.lines, row.good,
                row.seconds, row.peakMiB, huge ? "< 100" : "-", row.ended ? "" : " (STOPPED)");
    if (huge && row.peakMiB >= kGoalMiB) withinGoal = false;
    std::fflush(stdout);
  }
  proxies.CloseStdin();
  std::printf("\nhuge heads: peak %s the %.0f MiB goal\n", withinGoal ? "within" : "BEYOND",
              kGoalMiB);
  return withinGoal ? 0 : 1;
}
