// The judge server beside nginx serving a static page of the same size,
// fetched by the same client in the same run: requests per second over
// kept connections and over a fresh connection per request, and the peak
// resident memory of each server (nginx: its master and workers together).
//
//   bench_judge [--requests N] [--connections C] [--nginx-workers W]
//
// The judge runs as `zentrelix-cli judge`, its own process, so that its
// memory is its own; every request asks it for the check
// (?zcheck=TOKEN), the costliest answer it gives. nginx answers the same
// request line with the judge's page as a file.
#include <signal.h>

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

using zentrelix::test::ChildProcess;
using zentrelix::test::ConnectResult;
using zentrelix::test::ConnectTcp;
using zentrelix::test::Fd;
using zentrelix::test::TempDir;

constexpr int kWaitMs = 30'000;
constexpr const char* kToken = "bench0123456789abcdef";

struct Target {
  std::string name;
  std::uint16_t port = 0;
};

// One answer on `fd`: the head, then Content-Length bytes of body. The
// body's size, or -1 when the answer was no 200 or broke off.
long FetchOne(int fd, const std::string& request) {
  if (!zentrelix::test::SendAll(fd, request, kWaitMs)) return -1;
  std::string in;
  if (!zentrelix::test::RecvUntil(fd, in, "\r\n\r\n", kWaitMs)) return -1;
  if (in.rfind("HTTP/1.1 200 ", 0) != 0) return -1;
  const std::size_t headEnd = in.find("\r\n\r\n") + 4;
  const std::size_t at = in.find("Content-Length: ");
  if (at == std::string::npos || at > headEnd) return -1;
  const std::size_t eol = in.find("\r\n", at);
  const auto length = ReadDigits(std::string_view(in).substr(at + 16, eol - at - 16));
  if (!length) return -1;
  if (!zentrelix::test::RecvAtLeast(fd, in, headEnd + *length, kWaitMs)) return -1;
  return static_cast<long>(*length);
}

// The same request in both modes, so that the judge echoes the same page:
// a fresh connection per request is ended by the client after the answer.
std::string Request(std::uint16_t port) {
  return std::string("GET /?zcheck=") + kToken +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: bench_judge\r\nAccept: */*\r\n\r\n";
}

struct Outcome {
  double seconds = 0;
  long failures = 0;
};

// `requests` fetches over `connections` client threads; each thread keeps
// one connection for all its fetches, or opens one per fetch.
Outcome Load(const Target& target, int requests, int connections, bool keepAlive, long bodySize) {
  std::vector<std::thread> threads;
  std::vector<long> failures(static_cast<std::size_t>(connections), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < connections; ++t) {
    const int share = requests / connections + (t < requests % connections ? 1 : 0);
    threads.emplace_back([&, t, share] {
      long& failed = failures[static_cast<std::size_t>(t)];
      const std::string request = Request(target.port);
      Fd fd;
      for (int i = 0; i < share; ++i) {
        if (!fd.Valid() &&
            ConnectTcp("127.0.0.1", target.port, kWaitMs, fd) != ConnectResult::Connected) {
          ++failed;
          continue;
        }
        if (FetchOne(fd.Get(), request) != bodySize) {
          ++failed;
          fd.Reset();
          continue;
        }
        if (!keepAlive) fd.Reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Outcome outcome;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const long f : failures) outcome.failures += f;
  return outcome;
}

std::string NginxConf(const std::string& dir, std::uint16_t port, int workers) {
  return "worker_processes " + std::to_string(workers) + ";\npid " + dir +
         "/nginx.pid;\nerror_log stderr warn;\n" + (geteuid() == 0 ? "user root;\n" : "") +
         "events { worker_connections 1024; }\nhttp {\n  access_log off;\n" +
         zentrelix::bench::NginxTempPaths(dir) +
         "  keepalive_timeout 60;\n  keepalive_requests 1000000;\n"
         "  server {\n    listen 127.0.0.1:" +
         std::to_string(port) + ";\n    root " + dir +
         "/html;\n    location = / { try_files /index.html =404; }\n  }\n}\n";
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 100'000;
  int connections = 8;
  int nginxWorkers = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const auto value = ReadDigits(argv[i + 1], 10'000'000);
    if (!value || *value == 0) return 2;
    if (option == "--requests") requests = static_cast<int>(*value);
    if (option == "--connections") connections = static_cast<int>(*value);
    if (option == "--nginx-workers") nginxWorkers = static_cast<int>(*value);
  }
  const std::string nginxProgram = zentrelix::bench::NginxProgram();
  if (nginxProgram.empty()) return 1;

  TempDir dir;
  ChildProcess judge;
  const Target judgeTarget{"zentrelix judge",
                           zentrelix::bench::StartJudge(judge, dir, ZENTRELIX_CLI_PATH,
                                                        std::max(connections, 64), kWaitMs)};

  // The judge's own answer to the benchmark's request is nginx's file, so
  // both send a body of the same size.
  std::string body;
  {
    Fd fd;
    if (ConnectTcp("127.0.0.1", judgeTarget.port, kWaitMs, fd) != ConnectResult::Connected)
      return 1;
    std::string in;
    zentrelix::test::SendAll(fd.Get(), Request(judgeTarget.port));
    zentrelix::test::RecvUntil(fd.Get(), in, "</html>\n", kWaitMs);
    body = in.substr(in.find("\r\n\r\n") + 4);
  }
  std::filesystem::create_directories(dir.File("html"));
  std::filesystem::create_directories(dir.File("tmp"));
  std::ofstream(dir.File("html/index.html"), std::ios::binary) << body;

  ChildProcess nginx;
  const std::uint16_t nginxPort = zentrelix::test::PickFreePort();
  if (!zentrelix::bench::StartNginx(nginx, dir, nginxProgram,
                                    NginxConf(dir.Path(), nginxPort, nginxWorkers), nginxPort,
                                    kWaitMs))
    return 1;
  const Target nginxTarget{"nginx (" + std::to_string(nginxWorkers) + " workers)", nginxPort};

  const long bodySize = static_cast<long>(body.size());
  std::printf("body %ld bytes, %d requests over %d client connections, %u cores\n", bodySize,
              requests, connections, std::thread::hardware_concurrency());
  std::printf("%-22s %-16s %12s %10s %14s\n", "server", "connections", "requests/s", "failures",
              "peak RSS KiB");
  for (const bool keepAlive : {true, false}) {
    // Fresh connections cost far more each: a tenth of the requests.
    const int count = keepAlive ? requests : std::max(requests / 10, connections);
    for (const Target* target : {&judgeTarget, &nginxTarget}) {
      // A short warm-up, so that neither side pays its first allocations
      // in the measured run.
      Load(*target, connections * 10, connections, keepAlive, bodySize);
      const Outcome outcome = Load(*target, count, connections, keepAlive, bodySize);
      const pid_t pid = target == &judgeTarget ? judge.Pid() : nginx.Pid();
      std::printf("%-22s %-16s %12.0f %10ld %14ld\n", target->name.c_str(),
                  keepAlive ? "kept" : "one per request", count / outcome.seconds, outcome.failures,
                  zentrelix::bench::TreeKiB(pid, "VmHWM"));
    }
  }
  judge.Stop();
  nginx.Stop();
  return 0;
}
