// Lists from sources: 20 lists of 100,000 lines each, served by nginx on
// loopback, fetched, their items extracted and merged without duplicates by
// FetchSources, next to curl fetching the same addresses in parallel piped
// through grep -oE and sort -u. Each side runs in a process of its own, in
// turn, three rounds, so that its wall time and peak memory are its own.
//
// Half of every list is shared by all of them, so the merge drops some
// 950,000 duplicates and keeps 1,050,000 lines.
//
// Peak memory: for our side the process's largest resident size; for the
// pipeline the sum of its stages' largest resident sizes (they run at the
// same time), with the largest single stage beside it.
//
// Usage: bench_sources [work-folder]   (default: a new folder under $TMPDIR)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchkit.h"
#include "common/text.h"
#include "net/socket/sockapi.h"
#include "sources/sources.h"
#include "support/realservers.h"

namespace {

constexpr int kSources = 20;
constexpr int kLinesPerSource = 100000;
constexpr int kSharedLines = kLinesPerSource / 2;
constexpr int kRounds = 3;

using zentrelix::bench::Address;
using zentrelix::bench::kItemPattern;
using zentrelix::bench::WriteFile;

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Generate(const zentrelix::test::NginxListsServer& site) {
  std::mt19937_64 rng(20261216);
  std::vector<std::string> shared;
  for (int i = 0; i < kSharedLines; ++i) shared.push_back(Address(rng));
  for (int s = 0; s < kSources; ++s) {
    std::vector<std::string> lines = shared;
    for (int i = kSharedLines; i < kLinesPerSource; ++i) lines.push_back(Address(rng));
    std::shuffle(lines.begin(), lines.end(), rng);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    site.Put("list" + std::to_string(s) + ".txt", text);
  }
}

// The child of our side: the addresses one a line in `urls`, the merged
// lines written to `out`.
int FetchCase(const std::string& urls, const std::string& out) {
  TSocketLibraryScope sockets;
  std::vector<files::ListSource> sources;
  for (const std::string& url : SplitLines(ReadWhole(urls))) sources.push_back({{}, url});
  SourcesConfig config;
  config.TimeoutMs = 10000;
  const SourcesResult result = FetchSources(sources, config);
  WriteFile(out, SourcesListText(result.Lines));
  for (const SourceReport& report : result.Reports) {
    if (!report.Error.empty()) {
      std::fprintf(stderr, "%s\n", SourceReportLine(report).c_str());
      return 1;
    }
  }
  return 0;
}

struct Measure : zentrelix::bench::ChildCost {
  // peakKiB is the process's (ours) or the sum of the stages' (pipeline);
  // this, the largest single process.
  long largestKiB = 0;
};

Measure Spawn(const std::vector<std::string>& argv) {
  Measure m;
  static_cast<zentrelix::bench::ChildCost&>(m) = zentrelix::bench::RunChild(argv);
  m.largestKiB = m.peakKiB;
  return m;
}

std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// curl | grep | sort, each stage under /usr/bin/time writing its peak (KiB)
// to a file of its own.
Measure Pipeline(const std::filesystem::path& dir, const std::vector<std::string>& urls) {
  const auto timed = [&](const char* stage) {
    return "/usr/bin/time -f %M -o " + Quote(dir / (std::string("rss-") + stage)) + " ";
  };
  std::string curl = timed("curl") +
                     "curl -sS --no-progress-meter --fail --parallel --parallel-max " +
                     std::to_string(kSourcesAtOnce);
  for (const std::string& url : urls) curl += " " + url;
  const std::string command = "set -o pipefail 2>/dev/null; LC_ALL=C; export LC_ALL; " + curl +
                              " | " + timed("grep") + "grep -oE '" + kItemPattern + "' | " +
                              timed("sort") + "sort -u > " + Quote(dir / "out-curl.txt");
  Measure m = Spawn({"/bin/bash", "-c", command});
  m.peakKiB = 0;
  m.largestKiB = 0;
  for (const char* stage : {"curl", "grep", "sort"}) {
    const long kib = std::atol(ReadWhole(dir / (std::string("rss-") + stage)).c_str());
    m.peakKiB += kib;
    m.largestKiB = std::max(m.largestKiB, kib);
  }
  return m;
}

long CountLines(const std::filesystem::path& path) {
  return static_cast<long>(LineCount(ReadWhole(path)));
}

void Row(int round, const char* tool, const Measure& m, long lines) {
  std::printf("| %5d | %-36s | %8.3f | %8.3f | %9.1f | %11.1f | %9ld |%s\n", round, tool, m.seconds,
              m.cpuSeconds, static_cast<double>(m.peakKiB) / 1024.0,
              static_cast<double>(m.largestKiB) / 1024.0, lines, m.status == 0 ? "" : " FAILED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fetch") return FetchCase(argv[2], argv[3]);

  std::filesystem::path dir;
  if (argc >= 2) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zentrelix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  zentrelix::test::NginxListsServer site;
  std::printf("generating %d lists of %d lines served by nginx at %s ...\n", kSources,
              kLinesPerSource, site.HostPort().c_str());
  Generate(site);
  std::vector<std::string> urls;
  std::string urlText;
  for (int s = 0; s < kSources; ++s) {
    urls.push_back(site.Url("/list" + std::to_string(s) + ".txt"));
    urlText += urls.back() + "\n";
  }
  WriteFile(dir / "urls.txt", urlText);

  std::printf("\n| %5s | %-36s | %8s | %8s | %9s | %11s | %9s |\n", "round", "tool", "wall s",
              "cpu s", "peak MiB", "largest MiB", "out lines");
  std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(7, '-').c_str(), std::string(38, '-').c_str(),
              std::string(10, '-').c_str(), std::string(10, '-').c_str(),
              std::string(11, '-').c_str(), std::string(13, '-').c_str(),
              std::string(11, '-').c_str());
  for (int round = 1; round <= kRounds; ++round) {
    Measure m =
        Spawn({self, "--fetch", (dir / "urls.txt").string(), (dir / "out-ours.txt").string()});
    Row(round, "FetchSources (8 at once)", m, CountLines(dir / "out-ours.txt"));
    m = Pipeline(dir, urls);
    Row(round, "curl --parallel | grep -oE | sort -u", m, CountLines(dir / "out-curl.txt"));
  }
  std::printf("\ndata and outputs in %s\n", dir.c_str());
  return 0;
}
