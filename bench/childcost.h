// What a benchmark's child program cost: it is run to its end, and its wall
// and processor time, peak memory and exit status are read back.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace zentrelix::bench {

struct ChildCost {
  double seconds = 0;
  double cpuSeconds = 0;
  // The peak resident memory of the child, or of the largest process it
  // reaped itself: a shell pipeline reports its largest stage.
  long peakKiB = 0;
  int status = -1;  // -1 when it did not exit normally
};

// Runs argv (argv[0] a path) and waits for it.
inline ChildCost RunChild(const std::vector<std::string>& argv) {
  ChildCost cost;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  if (pid < 0) return cost;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return cost;
  cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.peakKiB = usage.ru_maxrss;
  const auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  cost.cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return cost;
}

}  // namespace zentrelix::bench
