// The cost of the store: zentrelix-cli checks one list through the proxy
// lab with the store on and with --no-db, in turns, and each run's wall
// time and peak memory are printed beside its peer's, with the store's
// size per verdict.
//
//   bench_store [--lines N] [--rounds N] [--threads N]
//
// The list is half good SOCKS5 proxies and half refusing ports, each line
// made its own by the credentials it carries (the lab's proxies ask for
// none), so that a run of N lines gives N verdicts in mode socks5.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchkit.h"
#include "support/lab.h"
#include "support/tempdir.h"

namespace {

using zentrelix::bench::ChildCost;
using zentrelix::bench::RunChild;

struct Config {
  int lines = 200'000;
  int rounds = 2;
  int threads = 500;
};

int Number(const char* text) { return std::atoi(text); }

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lines") == 0) config.lines = Number(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) config.rounds = Number(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) config.threads = Number(argv[i + 1]);
  }
  zentrelix::test::Lab lab(
      zentrelix::test::LabOptions{.socks5 = 20, .refuse = 20, .maxSeconds = 3600});
  const auto good = lab.Endpoints("socks5");
  const auto refuse = lab.Endpoints("refuse");
  zentrelix::test::TempDir dir("zentrelix-bench-store");
  std::string list;
  for (int i = 0; i < config.lines; ++i) {
    const auto& of = i % 2 == 0 ? good : refuse;
    list += "u" + std::to_string(i) + ":p@" +
            of[static_cast<std::size_t>(i / 2) % of.size()].HostPort() + "\n";
  }
  const std::string listPath = dir.Write("list.txt", list);
  std::printf("lines %d, threads %d, rounds %d\n", config.lines, config.threads, config.rounds);
  std::printf("%-6s %-8s %10s %12s %8s\n", "round", "store", "wall s", "peak MiB", "status");
  double wallOn = 0, wallOff = 0;
  long peakOn = 0, peakOff = 0;
  for (int round = 1; round <= config.rounds; ++round) {
    // The run that goes first meets a cold lab: the order turns each round.
    for (const bool first : {true, false}) {
      const bool on = round % 2 == 1 ? first : !first;
      const std::string db = dir.Path() + "/history.sqlite";
      std::filesystem::remove(db);
      std::filesystem::remove(db + "-wal");
      std::filesystem::remove(db + "-shm");
      std::vector<std::string> args = {ZENTRELIX_CLI_PATH,
                                       "-q",
                                       "-m",
                                       "socks5",
                                       "-t",
                                       std::to_string(config.threads),
                                       "-T",
                                       "2000",
                                       "-u",
                                       lab.SiteUrl(),
                                       "-k",
                                       lab.Marker()};
      if (on) {
        args.push_back("--db");
        args.push_back(db);
      } else {
        args.push_back("--no-db");
      }
      args.push_back(listPath);
      args.push_back("-o");
      args.push_back(dir.Path());
      // The shell execs the program, so the cost is the program's alone;
      // its result lines go nowhere.
      std::string command = "exec";
      for (const std::string& arg : args) command += " '" + arg + "'";
      command += " >/dev/null";
      const ChildCost cost = RunChild({"/bin/sh", "-c", command});
      std::printf("%-6d %-8s %10.2f %12.1f %8d\n", round, on ? "on" : "--no-db", cost.seconds,
                  static_cast<double>(cost.peakKiB) / 1024.0, cost.status);
      (on ? wallOn : wallOff) += cost.seconds;
      (on ? peakOn : peakOff) = std::max(on ? peakOn : peakOff, cost.peakKiB);
      if (on) {
        std::uintmax_t bytes = std::filesystem::file_size(db);
        if (std::filesystem::exists(db + "-wal")) bytes += std::filesystem::file_size(db + "-wal");
        std::printf("       store %.1f MiB, %.1f bytes per verdict (with the run's lines)\n",
                    static_cast<double>(bytes) / (1024.0 * 1024.0),
                    static_cast<double>(bytes) / config.lines);
      }
    }
  }
  std::printf(
      "mean wall: store on %.2f s, --no-db %.2f s (%+.1f%%); peak: on %.1f MiB, "
      "--no-db %.1f MiB (%+.1f%%)\n",
      wallOn / config.rounds, wallOff / config.rounds, 100.0 * (wallOn - wallOff) / wallOff,
      static_cast<double>(peakOn) / 1024.0, static_cast<double>(peakOff) / 1024.0,
      100.0 * static_cast<double>(peakOn - peakOff) / static_cast<double>(peakOff));
  return 0;
}
