// The judge server beside nginx under hostile clients, in the same run on
// the same cores:
//   - an honest GET (a fresh connection each, 20 of them) while 10,000
//     slow clients send a head a byte every 2 s, and while 10,000 idle
//     clients never send a byte; both kinds connect again as soon as the
//     server has closed them, and the fetches are spread over 12 s. The median and worst time from
//     the connect to the whole answer, and each server's resident memory meanwhile.
//   - the processor time each server spends on 8 clients that each send
//     a 30 KiB head one byte per packet.
//
//   bench_judge_hostile [--clients N] [--nginx-workers W]
//
// The judge runs as `zentrelix-cli judge`, its own process. nginx gets as
// many workers as the judge has event loops (one per processor this
// process may run on) unless --nginx-workers says otherwise, and room
// for every client (worker_connections), so that neither side is held
// back by a cap the other does not have.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/numbers.h"
#include "judgebench.h"
#include "support/childprocess.h"
#include "support/loopback.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using zentrelix::test::ChildProcess;
using zentrelix::test::ConnectResult;
using zentrelix::test::ConnectTcp;
using zentrelix::test::Fd;
using zentrelix::test::TempDir;

constexpr int kWaitMs = 30'000;
constexpr int kHonestFetches = 20;
constexpr auto kHonestPause = std::chrono::milliseconds(600);
constexpr auto kSlowPause = std::chrono::seconds(2);
constexpr int kTrickleClients = 8;
constexpr std::size_t kTrickleHead = 30 * 1024;
constexpr auto kTricklePause = std::chrono::microseconds(20);

struct Target {
  std::string name;
  std::uint16_t port = 0;
  pid_t pid = -1;
};

// ---- the processes -------------------------------------------------------------

// Processor time (user and system) of a process and its children, in
// seconds.
double TreeCpuSeconds(pid_t pid) {
  double total = 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const pid_t p : zentrelix::bench::ProcessTree(pid)) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // Fields 3 to 13, then utime and stime (proc(5)).
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0;
    double system = 0;
    fields >> user >> system;
    total += (user + system) / tick;
  }
  return total;
}

std::string NginxConf(const std::string& dir, std::uint16_t port, int workers, int clients) {
  return "worker_processes " + std::to_string(workers) + ";\nworker_rlimit_nofile " +
         std::to_string(clients * 2 + 1024) + ";\npid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/nginx-error.log warn;\n" + (geteuid() == 0 ? "user root;\n" : "") +
         "events { worker_connections " + std::to_string(clients + 1024) +
         "; }\nhttp {\n  access_log off;\n" + zentrelix::bench::NginxTempPaths(dir) +
         "  large_client_header_buffers 4 32k;\n"
         "  server {\n    listen 127.0.0.1:" +
         std::to_string(port) + " backlog=4096;\n    root " + dir +
         "/html;\n    location = / { try_files /index.html =404; }\n  }\n}\n";
}

// ---- the clients ---------------------------------------------------------------

Fd Dial(std::uint16_t port) {
  Fd fd;
  if (ConnectTcp("127.0.0.1", port, kWaitMs, fd) != ConnectResult::Connected) return Fd();
  return fd;
}

// True while the server has not closed `fd`.
bool StillOpen(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Hostile clients held open on one thread: each one the server closes is
// dialled again, and a slow one sends a byte of its head every kSlowPause.
class Horde {
 public:
  Horde(std::uint16_t port, int count, bool slow) : FPort(port), FSlow(slow) {
    FFds.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) FFds.push_back(Open());
    FThread = std::thread([this] { Run(); });
  }
  ~Horde() {
    FStop.store(true);
    FThread.join();
  }
  Horde(const Horde&) = delete;
  Horde& operator=(const Horde&) = delete;

  long Redials() const { return FRedials.load(); }

 private:
  Fd Open() {
    Fd fd = Dial(FPort);
    if (fd.Valid() && FSlow) ::send(fd.Get(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    return fd;
  }

  void Run() {
    while (!FStop.load()) {
      const auto next = Clock::now() + kSlowPause;
      for (Fd& fd : FFds) {
        if (FStop.load()) return;
        if (!fd.Valid() || !StillOpen(fd.Get())) {
          fd = Open();
          FRedials.fetch_add(1);
          continue;
        }
        if (FSlow) ::send(fd.Get(), "X", 1, MSG_NOSIGNAL);
      }
      while (!FStop.load() && Clock::now() < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::uint16_t FPort;
  bool FSlow;
  std::vector<Fd> FFds;
  std::atomic<bool> FStop{false};
  std::atomic<long> FRedials{0};
  std::thread FThread;
};

// One honest GET on a fresh connection: milliseconds from the connect to
// the whole answer, or -1 when it failed.
double HonestFetch(std::uint16_t port) {
  const auto start = Clock::now();
  Fd fd = Dial(port);
  if (!fd.Valid()) return -1;
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: honest\r\nConnection: close\r\n\r\n";
  if (!zentrelix::test::SendAll(fd.Get(), request, kWaitMs)) return -1;
  std::string answer;
  if (!zentrelix::test::RecvToClose(fd.Get(), answer, kWaitMs)) return -1;
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latency {
  double median = -1;
  double worst = -1;
  int failures = 0;
};

Latency HonestFetches(std::uint16_t port) {
  std::vector<double> times;
  Latency latency;
  for (int i = 0; i < kHonestFetches; ++i) {
    const double ms = HonestFetch(port);
    if (ms < 0) {
      ++latency.failures;
    } else {
      times.push_back(ms);
    }
    // Spread over more than the judge's 10 s deadline, so that hostile
    // clients are cut and dial again while honest ones are measured.
    std::this_thread::sleep_for(kHonestPause);
  }
  if (times.empty()) return latency;
  std::sort(times.begin(), times.end());
  latency.median = times[times.size() / 2];
  latency.worst = times.back();
  return latency;
}

// kTrickleClients clients, each on its own thread, send a kTrickleHead
// head one byte per send with Nagle off, then read the answer.
int Trickle(std::uint16_t port) {
  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (int i = 0; head.size() + 320 < kTrickleHead; ++i)
    head += "X-Fill-" + std::to_string(i) + ": " + std::string(300, 'a') + "\r\n";
  head += "\r\n";
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kTrickleClients; ++c) {
    threads.emplace_back([&] {
      Fd fd = Dial(port);
      if (!fd.Valid()) return;
      const int one = 1;
      ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (const char byte : head) {
        if (::send(fd.Get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
        // A pause after each byte, so that the server reads each one on
        // its own instead of finding several queued.
        std::this_thread::sleep_for(kTricklePause);
      }
      std::string answer;
      if (zentrelix::test::RecvToClose(fd.Get(), answer, kWaitMs) &&
          answer.rfind("HTTP/1.1 200 ", 0) == 0)
        answered.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return answered.load();
}

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 10'000;
  // The judge runs an event loop per processor it may use.
  const int threads = ProcessorCount();
  int nginxWorkers = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const auto value = ReadDigits(argv[i + 1], 1'000'000);
    if (!value || *value == 0) return 2;
    if (option == "--clients") clients = static_cast<int>(*value);
    if (option == "--nginx-workers") nginxWorkers = static_cast<int>(*value);
  }
  if (nginxWorkers == 0) nginxWorkers = threads;
  const std::string nginxProgram = zentrelix::bench::NginxProgram();
  if (nginxProgram.empty()) return 1;
  // The hostile clients of one scenario, the honest ones and the servers'
  // own descriptors (both servers inherit the limit).
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur != RLIM_INFINITY && static_cast<long>(files.rlim_cur) < clients + 512) {
    std::fprintf(stderr, "the open-file limit (%ld) is too low for %d clients\n",
                 static_cast<long>(files.rlim_cur), clients);
    return 1;
  }

  TempDir dir;
  ChildProcess judge;
  const Target judgeTarget{
      "zentrelix judge",
      zentrelix::bench::StartJudge(judge, dir, ZENTRELIX_CLI_PATH, clients + 1024, kWaitMs),
      judge.Pid()};

  std::filesystem::create_directories(dir.File("html"));
  std::filesystem::create_directories(dir.File("tmp"));
  std::ofstream(dir.File("html/index.html"), std::ios::binary)
      << "<html><body><pre>\nREMOTE_ADDR = 127.0.0.1\n</pre></body></html>\n";
  ChildProcess nginx;
  const std::uint16_t nginxPort = zentrelix::test::PickFreePort();
  if (!zentrelix::bench::StartNginx(nginx, dir, nginxProgram,
                                    NginxConf(dir.Path(), nginxPort, nginxWorkers, clients),
                                    nginxPort, kWaitMs))
    return 1;
  const Target nginxTarget{"nginx (" + std::to_string(nginxWorkers) + " workers)", nginxPort,
                           nginx.Pid()};
  const Target* targets[] = {&judgeTarget, &nginxTarget};

  std::printf("%d hostile clients, %d honest fetches, judge on %d processors, %u cores\n", clients,
              kHonestFetches, threads, std::thread::hardware_concurrency());
  std::printf("%-22s %-8s %11s %11s %9s %9s %12s\n", "server", "beside", "median ms", "worst ms",
              "failures", "redials", "RSS KiB");
  for (const bool slow : {true, false}) {
    for (const Target* target : targets) {
      const Horde horde(target->port, clients, slow);
      const Latency latency = HonestFetches(target->port);
      std::printf("%-22s %-8s %11.2f %11.2f %9d %9ld %12ld\n", target->name.c_str(),
                  slow ? "slow" : "idle", latency.median, latency.worst, latency.failures,
                  horde.Redials(), zentrelix::bench::TreeKiB(target->pid, "VmRSS"));
    }
  }

  std::printf("\n%d clients each sending a %zu KiB head one byte per packet\n", kTrickleClients,
              kTrickleHead / 1024);
  std::printf("%-22s %12s %10s\n", "server", "CPU s", "answered");
  for (const Target* target : targets) {
    const double before = TreeCpuSeconds(target->pid);
    const int answered = Trickle(target->port);
    std::printf("%-22s %12.2f %10d\n", target->name.c_str(), TreeCpuSeconds(target->pid) - before,
                answered);
  }
  std::printf("%-22s %12ld\n", "judge peak RSS KiB",
              zentrelix::bench::StatusKiB(judge.Pid(), "VmHWM"));
  judge.Stop();
  nginx.Stop();
  return 0;
}
