// Drives a CheckRun the way a front end does: a sink that collects result
// lines (and the records they come from), and a progress loop that ticks until the run ends by
// itself.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/run/checkrun.h"

namespace zentrelix::test {

class CollectingSink : public ResultSink {
 public:
  void ResultLine(const std::string& line) override {
    std::lock_guard<std::mutex> lock(FMutex);
    FLines.push_back(line);
  }
  void ResultRecord(const CheckRecord& record) override {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FRecords.push_back(record);
    }
    ResultSink::ResultRecord(record);
  }
  void NotGoodRecord(const CheckRecord& record) override {
    std::lock_guard<std::mutex> lock(FMutex);
    FNotGood.push_back(record);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FLines;
  }
  std::vector<CheckRecord> Records() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FRecords;
  }
  // The records of kinds that were not good, in the order they came.
  std::vector<CheckRecord> NotGood() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FNotGood;
  }

 private:
  mutable std::mutex FMutex;
  std::vector<std::string> FLines;
  std::vector<CheckRecord> FNotGood;
  std::vector<CheckRecord> FRecords;
};

// Ticks every 20 ms, as the window's timer would, until the run ends or
// `limit` passes (then the run is stopped and Ended stays false).
inline RunProgress TickToEnd(CheckRun& run, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  RunProgress progress;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    progress = run.Tick();
    if (progress.Ended) return progress;
  }
  run.Stop();
  return progress;
}

// `config` with its workers and timeout.
inline RunConfig Sized(RunConfig config, int threads, int timeoutMs) {
  config.Threads = threads;
  config.TimeoutMs = timeoutMs;
  return config;
}

inline RunProgress RunToEnd(CheckRun& run, const RunConfig& config, std::vector<std::string> lines,
                            int threads, int timeoutMs,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  run.Start(std::move(lines), Sized(config, threads, timeoutMs));
  return TickToEnd(run, limit);
}

}  // namespace zentrelix::test
