// Load List and Parse on a million lines, each case in a fresh process so
// that its peak memory is its own, next to the system tools doing the
// nearest job on the same data:
//
//   (a) ten files of 100,000 lines, half of each shared with the others,
//       merged by LoadList          vs  sort -u
//   (b) one pasted text of 1,000,000 lines of words and addresses
//       through ParseProxies        vs  grep -oE (and grep -oE | sort -u)
//
// Usage: bench_files [work-folder]   (default: a new folder under $TMPDIR)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "files/proxylist.h"
#include "files/textfile.h"

namespace {

// Every list is 50,000 shared lines plus 50,000 of its own, so the ten hold 1,000,000 lines but at
// most 50,000 + 10 * 50,000 = 550,000 distinct ones; a merge drops at least 450,000.
constexpr int kListFiles = 10;
constexpr int kLinesPerFile = 100000;
constexpr int kSharedLines = kLinesPerFile / 2;
constexpr int kPastedLines = 1000000;

using zentrelix::bench::Address;
using zentrelix::bench::kItemPattern;
using zentrelix::bench::WriteFile;

// Generate, the child's loadlist case and the sort command all take their paths from here. The
// child is handed only the folder, so the names must follow from it alone.
std::vector<std::string> ListFiles(const std::filesystem::path& dir) {
  std::vector<std::string> paths;
  for (int i = 0; i < kListFiles; ++i)
    paths.push_back((dir / ("list" + std::to_string(i) + ".txt")).string());
  return paths;
}

void Generate(const std::filesystem::path& dir) {
  // The seed is fixed, so runs of one build measure the same data. Lists and pasted text draw from
  // this one generator in turn; another draw in the first part changes everything after it.
  std::mt19937_64 rng(20240601);
  std::vector<std::string> shared;
  for (int i = 0; i < kSharedLines; ++i) shared.push_back(Address(rng));
  for (const std::string& path : ListFiles(dir)) {
    std::vector<std::string> lines = shared;
    for (int i = kSharedLines; i < kLinesPerFile; ++i) lines.push_back(Address(rng));
    // Without the shuffle the shared lines would stand as one identical block at the head of every
    // file.
    std::shuffle(lines.begin(), lines.end(), rng);
    WriteFile(path, JoinLines(lines));
  }

  static const char* const kWords[] = {
      "proxy",  "fast", "elite", "anonymous", "Country:", "US",   "checked", "uptime", "99%",
      "socks5", "http", "port",  "-",         "|",        "last", "seen",    "ms",     "ok"};
  const auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  std::vector<std::string> repeated;
  for (int i = 0; i < 20000; ++i) repeated.push_back(Address(rng));
  // About one address in five comes from a pool of 20,000, which gives sort -u in job (b)
  // duplicates to drop.
  const auto address = [&] {
    return rng() % 5 == 0 ? repeated[rng() % repeated.size()] : Address(rng);
  };
  std::string text;
  text.reserve(static_cast<std::size_t>(kPastedLines) * 40);
  for (int i = 0; i < kPastedLines; ++i) {
    // Of ten lines, on average six hold one address among words, two hold words only, one holds
    // two addresses and one is a bare address: about 0.9 addresses a line, or some 900,000 in all.
    const auto kind = rng() % 10;
    if (kind < 6) {
      text += word() + " " + word() + " " + address() + " " + word();
    } else if (kind < 8) {
      text += word() + " " + word() + " " + word();
    } else if (kind < 9) {
      text += address() + ", " + address();
    } else {
      text += address();
    }
    text += "\r\n";
  }
  WriteFile(dir / "pasted.txt", text);
}

// The cases run in the child.
int RunCase(const std::string& which, const std::filesystem::path& dir) {
  // Reading the input and writing the result both happen in the child, so they count in its
  // figures as they do for the system tools.
  std::string result;
  if (which == "loadlist") {
    result = files::LoadList(ListFiles(dir));
  } else if (which == "parse") {
    result = files::ParseProxies(files::ReadTextFile((dir / "pasted.txt").string()));
  } else {
    return 2;
  }
  WriteFile(dir / ("out-" + which + ".txt"), result);
  return 0;
}

using Measure = zentrelix::bench::ChildCost;

Measure Spawn(const std::vector<std::string>& argv) { return zentrelix::bench::RunChild(argv); }

// The commands need a shell for their pipes and redirections, so paths must be quoted before they
// get here.
Measure Shell(const std::string& command) {
  return Spawn({"/bin/sh", "-c", "LC_ALL=C " + command});
}

long CountLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return static_cast<long>(LineCount(text));
}

// Keeps spaces and shell characters in a path literal; the path itself must not contain a single
// quote.
std::string Quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void Row(const char* job, const char* tool, const Measure& m, long lines) {
  std::printf("| %-26s | %-31s | %8.3f | %8.3f | %9.1f | %9ld |%s\n", job, tool, m.seconds,
              m.cpuSeconds, static_cast<double>(m.peakKiB) / 1024.0, lines,
              m.status == 0 ? "" : " FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  // Spawn starts this same program again with --case. This must come before the folder handling,
  // which would otherwise take "--case" as the work folder and generate the data anew.
  if (argc == 4 && std::string(argv[1]) == "--case") return RunCase(argv[2], argv[3]);

  std::filesystem::path dir;
  bool own = false;
  if (argc >= 2) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    // mkdtemp replaces the X's in place, so the string has to be writable and holds the real
    // folder name afterwards.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zentrelix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
    own = true;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  std::printf("generating data in %s ...\n", dir.c_str());
  // Runs in the parent before any child starts: the children find their input ready, and its cost
  // stays out of the rows.
  Generate(dir);
  std::string lists;
  for (const std::string& p : ListFiles(dir)) lists += " " + Quote(p);
  const std::filesystem::path pasted = dir / "pasted.txt";

  std::printf("\n| %-26s | %-31s | %8s | %8s | %9s | %9s |\n", "job", "tool", "wall s", "cpu s",
              "peak MiB", "out lines");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(28, '-').c_str(), std::string(33, '-').c_str(),
              std::string(10, '-').c_str(), std::string(10, '-').c_str(),
              std::string(11, '-').c_str(), std::string(11, '-').c_str());

  const char* jobA = "(a) merge 10 x 100k lines";
  Measure m = Spawn({self, "--case", "loadlist", dir.string()});
  Row(jobA, "LoadList", m, CountLines(dir / "out-loadlist.txt"));
  m = Shell("sort -u -o " + Quote(dir / "out-sort.txt") + lists);
  Row(jobA, "sort -u (LC_ALL=C)", m, CountLines(dir / "out-sort.txt"));

  const char* jobB = "(b) parse 1M pasted lines";
  m = Spawn({self, "--case", "parse", dir.string()});
  Row(jobB, "ParseProxies", m, CountLines(dir / "out-parse.txt"));
  m = Shell(std::string("grep -oE '") + kItemPattern + "' " + Quote(pasted) + " > " +
            Quote(dir / "out-grep.txt"));
  Row(jobB, "grep -oE (LC_ALL=C)", m, CountLines(dir / "out-grep.txt"));
  m = Shell(std::string("grep -oE '") + kItemPattern + "' " + Quote(pasted) + " | sort -u > " +
            Quote(dir / "out-grep-sort.txt"));
  Row(jobB, "grep -oE | sort -u (LC_ALL=C)", m, CountLines(dir / "out-grep-sort.txt"));

  std::printf(
      "\nParseProxies gives one entry per line (several items of a line joined by CR),\n"
      "grep -o one line per item; their counts differ by design.\n");
  // Only a folder made here is deleted; one named on the command line stays, with the data and
  // outputs in it.
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
