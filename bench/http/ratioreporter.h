#pragma once
// The closing table of the fetch benchmarks: each row's fetches per second,
// ours beside libcurl's from the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchhttp {

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && !run.error_occurred)
        FRates[run.benchmark_name()] = it->second.value;
    }
  }

  static void PrintHeader() {
    std::printf("\n%-22s %14s %14s %8s\n", "fetches/s", "zentrelix", "libcurl", "ratio");
  }

  // "zentrelix/<row><tail>" beside "curl/<row><tail>", where tail is what the
  // benchmark library adds to a name ("/min_time:1.000/real_time"); a row
  // that lacks either is left out.
  void PrintRow(const std::string& row, const std::string& tail) const {
    const auto own = FRates.find("zentrelix/" + row + tail);
    const auto ref = FRates.find("curl/" + row + tail);
    if (own == FRates.end() || ref == FRates.end() || ref->second <= 0) return;
    std::printf("%-22s %14.0f %14.0f %8.2f\n", row.c_str(), own->second, ref->second,
                own->second / ref->second);
  }

 private:
  std::map<std::string, double> FRates;
};

}  // namespace benchhttp
