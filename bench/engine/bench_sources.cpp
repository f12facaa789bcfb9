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
// With --gzip, hostile gzip bodies instead: some 63 MiB each, served over
// loopback as Content-Encoding gzip, of 3.3 million members that unpack to
// nothing, of 3.1 million members of one byte, and one member of 64 MiB of
// line breaks. For each, FetchSources' wall time and report beside gzip -dc
// of the same bytes from a file (same run, same cores), and how long Abort
// takes to end the fetch, given 0 to 200 ms after the body was sent (the
// worst of eleven).
//
// Usage: bench_sources [work-folder]   (default: a new folder under $TMPDIR)
//        bench_sources --gzip [work-folder]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "common/text.h"
#include "net/socket/sockapi.h"
#include "sources/sources.h"
#include "support/realservers.h"
#include "support/scriptserver.h"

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

// ---- hostile gzip bodies -------------------------------------------------

std::string GzipMember(std::string_view text) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Repeated(const std::string& member, std::size_t bytes) {
  std::string body;
  body.reserve(bytes);
  while (body.size() + member.size() <= bytes) body += member;
  return body;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void GzipRow(const std::filesystem::path& dir, const char* name, const std::string& body) {
  std::atomic<int> sent{0};
  zentrelix::test::ScriptServerOptions options;
  options.concurrent = true;
  zentrelix::test::ScriptServer site(
      [&](zentrelix::test::ScriptPeer& peer) {
        if (peer.ReadHead().empty()) return;
        peer.Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
        sent.fetch_add(1);
        peer.WaitClosed(60'000);
      },
      options);
  SourcesConfig config;
  config.TimeoutMs = 10'000;
  const std::vector<files::ListSource> sources{{std::nullopt, site.Url("/list.txt")}};

  auto start = std::chrono::steady_clock::now();
  const SourcesResult whole = FetchSources(sources, config);
  const double fetchMs = MsSince(start);

  const std::filesystem::path file = dir / (std::string(name) + ".gz");
  WriteFile(file, body);
  const zentrelix::bench::ChildCost gunzip = zentrelix::bench::RunChild(
      {"/bin/sh", "-c", "gzip -dc < '" + file.string() + "' > /dev/null"});

  double worstAbortMs = 0;
  for (int offset = 0; offset <= 200; offset += 20) {
    SourcesFetch fetch;
    const int before = sent.load();
    std::thread runner([&] { fetch.Run(sources, config); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent.load() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(offset));
    start = std::chrono::steady_clock::now();
    fetch.Abort();
    runner.join();
    worstAbortMs = std::max(worstAbortMs, MsSince(start));
  }
  std::printf("| %-28s | %9.1f | %10.1f | %10.1f | %s\n", name,
              static_cast<double>(body.size()) / (1 << 20), fetchMs, gunzip.seconds * 1000.0,
              SourceReportLine(whole.Reports[0]).c_str());
  std::printf("| %-28s | %9s | %10s | %10s | Abort ended the fetch within %.1f ms\n", "", "", "",
              "", worstAbortMs);
  std::fflush(stdout);
}

int GzipBench(const std::filesystem::path& dir) {
  TSocketLibraryScope sockets;
  constexpr std::size_t kBody = 63u << 20;
  std::printf("| %-28s | %9s | %10s | %10s | report\n", "body", "MiB", "fetch ms", "gzip -dc ms");
  std::printf("|%s|%s|%s|%s|---\n", std::string(30, '-').c_str(), std::string(11, '-').c_str(),
              std::string(12, '-').c_str(), std::string(12, '-').c_str());
  GzipRow(dir, "empty-members", Repeated(GzipMember(""), kBody));
  GzipRow(dir, "one-byte-members", Repeated(GzipMember("\n"), kBody));
  GzipRow(dir, "one-member-64MiB", GzipMember(std::string(kSourceMaxBytes, '\n')));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fetch") return FetchCase(argv[2], argv[3]);
  const bool gzip = argc >= 2 && std::string(argv[1]) == "--gzip";
  if (gzip) {
    --argc;
    ++argv;
  }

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
  if (gzip) return GzipBench(dir);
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
