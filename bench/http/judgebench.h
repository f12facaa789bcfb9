#pragma once
// What the judge benchmarks share: the judge's port from its first line,
// a process's memory figures and its children, nginx's temporary paths.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/numbers.h"
#include "support/childprocess.h"
#include "support/loopback.h"
#include "support/tempdir.h"

namespace zentrelix::bench {

// A figure of /proc/PID/status in KiB ("VmHWM", "VmRSS"); 0 when it
// cannot be read.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

// A process and its children (nginx's workers).
inline std::vector<pid_t> ProcessTree(pid_t pid) {
  std::vector<pid_t> pids = {pid};
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (pid_t child = 0; children >> child;) pids.push_back(child);
  return pids;
}

// A status figure summed over a process and its children.
inline long TreeKiB(pid_t pid, const std::string& field) {
  long total = 0;
  for (const pid_t p : ProcessTree(pid)) total += StatusKiB(p, field);
  return total;
}

// The port of "judge listening on ADDR:PORT" once the judge has written
// it to `errFile`.
inline std::uint16_t WaitForJudgePort(const std::string& errFile, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(errFile);
    std::stringstream text;
    text << in.rdbuf();
    const std::string err = text.str();
    const std::size_t line = err.find("judge listening on ");
    const std::size_t eol = err.find('\n', line);
    if (line != std::string::npos && eol != std::string::npos) {
      const std::size_t colon = err.rfind(':', eol);
      if (const auto port = ReadDigits(err.substr(colon + 1, eol - colon - 1), 65535))
        return static_cast<std::uint16_t>(*port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the judge did not start: see " + errFile);
}

// nginx's temporary folders under `dir`, inside its http block.
inline std::string NginxTempPaths(const std::string& dir) {
  return "  client_body_temp_path " + dir + "/tmp/body;\n  proxy_temp_path " + dir +
         "/tmp/proxy;\n  fastcgi_temp_path " + dir + "/tmp/fastcgi;\n  uwsgi_temp_path " + dir +
         "/tmp/uwsgi;\n  scgi_temp_path " + dir + "/tmp/scgi;\n";
}

// Where nginx is; "" (and a line on standard error) when it is missing.
inline std::string NginxProgram() {
  const std::string program = zentrelix::test::FindProgram("nginx");
  if (program.empty()) std::fprintf(stderr, "nginx is not installed (nginx-light)\n");
  return program;
}

// Starts `zentrelix-cli judge` on a loopback port the system picks, its
// standard error in dir/judge.err, and returns that port once it listens.
inline std::uint16_t StartJudge(zentrelix::test::ChildProcess& judge,
                                const zentrelix::test::TempDir& dir, const std::string& cli,
                                int maxConnections, int waitMs) {
  zentrelix::test::ChildOptions options;
  options.stderrFile = dir.File("judge.err");
  judge.Start({cli, "judge", "--listen", "127.0.0.1:0", "--max-connections",
               std::to_string(maxConnections)},
              options);
  return WaitForJudgePort(options.stderrFile, waitMs);
}

// Writes `conf` as dir/nginx.conf and starts nginx on it in the
// foreground, its errors in dir/nginx.err; false (and a line on standard
// error) when it does not listen on `port` in time.
inline bool StartNginx(zentrelix::test::ChildProcess& nginx, const zentrelix::test::TempDir& dir,
                       const std::string& program, const std::string& conf, std::uint16_t port,
                       int waitMs) {
  zentrelix::test::ChildOptions options;
  options.stderrFile = dir.File("nginx.err");
  options.ownGroup = true;
  std::ofstream(dir.File("nginx.conf")) << conf;
  nginx.Start({program, "-p", dir.Path(), "-c", dir.File("nginx.conf"), "-g", "daemon off;"},
              options);
  if (zentrelix::test::WaitForPort("127.0.0.1", port, waitMs)) return true;
  std::fprintf(stderr, "nginx did not start: see %s\n", options.stderrFile.c_str());
  return false;
}

}  // namespace zentrelix::bench
