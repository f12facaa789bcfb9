// What the benchmarks that pit the program against shell tools share: the
// random proxy items their lists are made of, the pattern grep finds them
// by, and the cost of a child program, run to its end (wall and processor
// time, peak memory, exit status).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zentrelix::bench {

// An address:port item as grep -oE finds it with kItemPattern.
inline constexpr const char* kItemPattern =
    "[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}:[0-9]{1,9}";

// A random a.b.c.d:port item.
inline std::string Address(std::mt19937_64& rng) {
  const auto v = rng();
  return std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
         std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 24) & 0xFF) + ":" +
         std::to_string(1 + ((v >> 32) % 65535));
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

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
