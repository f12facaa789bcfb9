// What reading a database into memory of the process's own costs, beside
// mapping the file as it is: the time to open it, the memory it holds, and
// the time of a look-up. A mapped file is shared with the page cache but
// kills the process with SIGBUS when the file is cut under it; the private
// copy costs its size in memory and a read at the start.
//
// Each way runs in a child of its own, so that its memory is its own; both
// use the same look-ups (country, then AS number and organisation, as a
// check's record does) over the same addresses.
//
// Usage: bench_geodb [--db FILE] [--networks N] [--lookups N] [--opens N] [--rounds N]
//   --db takes a given file (a country or an AS database); without it a
//   database of N networks (default 300,000, an AS file's size) is written
//   with the test support's writer. Half the look-ups hit a written network
//   (with --db: the addresses of 10/8 and 2001:db8::/32 such a file would
//   hold), half fall anywhere in IPv4.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "geo/geodb.h"
#include "support/testgeodb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
  std::string db;
  int networks = 300000;
  int lookups = 1000000;
  int opens = 5;
  int rounds = 3;
};

// What a child measured, passed back through a pipe.
struct Figures {
  double openMs = 0;  // median of the opens
  double lookupNs = 0;
  long rssKiB = 0;
  long fileKiB = 0;   // of it, pages of a mapped file (shared with the page cache)
  long shmemKiB = 0;  // of it, shared memory (the private copy)
  long found = 0;
};

long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

// The address of the written network n (see WriteDatabase).
std::string NetworkAddress(unsigned n) {
  if (n % 4 == 3)
    return "2001:db8:" + std::to_string(n % 10000) + ":" + std::to_string(n / 10000) + "::1";
  return "10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF);
}

// Half of them in the written networks, half anywhere in IPv4.
std::vector<std::string> Addresses(int count, int networks) {
  std::mt19937_64 rng(20270105);
  std::vector<std::string> ips;
  ips.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto v = rng();
    if (i % 2 == 0 && networks > 0) {
      ips.push_back(NetworkAddress(static_cast<unsigned>(v % static_cast<unsigned>(networks))));
      continue;
    }
    ips.push_back(std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." +
                  std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 24) & 0xFF));
  }
  return ips;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Figures Measure(const Config& config, const std::string& path, geo::GeoDbHolding holding,
                const std::vector<std::string>& ips) {
  Figures figures;
  std::vector<double> opens;
  for (int i = 1; i < config.opens; ++i) {
    const auto start = Clock::now();
    const geo::GeoDatabase db(path, holding);
    opens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const auto start = Clock::now();
  const geo::GeoDatabase db(path, holding);
  opens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  figures.openMs = Median(opens);
  const auto lookStart = Clock::now();
  for (const std::string& ip : ips) {
    const geo::Place place = db.Lookup(ip);
    if (!place.Country.empty() || place.Asn != 0) ++figures.found;
  }
  figures.lookupNs = std::chrono::duration<double, std::nano>(Clock::now() - lookStart).count() /
                     static_cast<double>(ips.size());
  figures.rssKiB = StatusKiB("VmRSS");
  figures.fileKiB = StatusKiB("RssFile");
  figures.shmemKiB = StatusKiB("RssShmem");
  return figures;
}

// Runs one way in a child and returns its figures.
Figures InChild(const Config& config, const std::string& path, geo::GeoDbHolding holding) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::exit(2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    const std::vector<std::string> ips = Addresses(config.lookups, config.networks);
    const Figures figures = Measure(config, path, holding, ips);
    const ssize_t put = ::write(pipeFds[1], &figures, sizeof figures);
    std::_Exit(put == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  Figures figures;
  const ssize_t got = ::read(pipeFds[0], &figures, sizeof figures);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a measuring child failed (status %d)\n", status);
    std::exit(2);
  }
  return figures;
}

// N networks in 10/8 and 2001:db8::/32, each with a country and an AS.
void WriteDatabase(const std::string& path, int count) {
  using zentrelix::test::GeoNetwork;
  const char* const kCountries[] = {"DE", "NL", "US", "FR", "GB", "JP", "BR", "PL"};
  std::vector<GeoNetwork> networks;
  for (int i = 0; i < count; ++i) {
    const auto n = static_cast<unsigned>(i);
    const std::string cidr = NetworkAddress(n) + (n % 4 == 3 ? "/64" : "/32");
    networks.push_back({cidr, kCountries[n % 8], 64512 + n % 60000,
                        "Example Network Operator " + std::to_string(n % 50000), false});
  }
  zentrelix::test::WriteGeoDb(path, networks);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--db" && hasValue)
      config.db = argv[++i];
    else if (arg == "--networks" && hasValue)
      config.networks = std::atoi(argv[++i]);
    else if (arg == "--lookups" && hasValue)
      config.lookups = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--opens" && hasValue)
      config.opens = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--rounds" && hasValue)
      config.rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(
          stderr,
          "usage: bench_geodb [--db FILE] [--networks N] [--lookups N] [--opens N] [--rounds N]\n");
      return 2;
    }
  }
  namespace fs = std::filesystem;
  fs::path written;
  if (config.db.empty()) {
    if (const std::string why = zentrelix::test::GeoDbWriterUnavailable(); !why.empty()) {
      std::fprintf(stderr, "can't write a database: %s; give --db FILE\n", why.c_str());
      return 2;
    }
    written = fs::temp_directory_path() / ("zentrelix-bench-geodb-" + std::to_string(getpid()));
    fs::create_directories(written);
    config.db = (written / "bench.mmdb").string();
    const auto start = Clock::now();
    WriteDatabase(config.db, config.networks);
    std::printf("database of %d networks written in %.1f s\n", config.networks,
                std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("database %s: %.1f MiB; %d look-ups, median of %d opens\n", config.db.c_str(),
              static_cast<double>(fs::file_size(config.db)) / (1024.0 * 1024.0), config.lookups,
              config.opens);
  // Warm the page cache, so that neither way pays for the disk.
  {
    std::ifstream(config.db, std::ios::binary).ignore(std::numeric_limits<std::streamsize>::max());
  }

  std::printf("%-22s %10s %12s %10s %10s %10s %10s\n", "", "open ms", "lookup ns", "RSS MiB",
              "file MiB", "shmem MiB", "found");
  const auto row = [](const char* name, const Figures& f) {
    std::printf("%-22s %10.2f %12.0f %10.1f %10.1f %10.1f %10ld\n", name, f.openMs, f.lookupNs,
                static_cast<double>(f.rssKiB) / 1024.0, static_cast<double>(f.fileKiB) / 1024.0,
                static_cast<double>(f.shmemKiB) / 1024.0, f.found);
  };
  for (int round = 1; round <= config.rounds; ++round) {
    // Every other round the copy goes first, so that neither way always
    // finds the caches as the other left them.
    Figures mapped;
    Figures copied;
    if (round % 2 == 1) {
      mapped = InChild(config, config.db, geo::GeoDbHolding::MappedFile);
      copied = InChild(config, config.db, geo::GeoDbHolding::PrivateCopy);
    } else {
      copied = InChild(config, config.db, geo::GeoDbHolding::PrivateCopy);
      mapped = InChild(config, config.db, geo::GeoDbHolding::MappedFile);
    }
    std::printf("round %d\n", round);
    row("file mapped", mapped);
    row("private copy", copied);
    std::printf("%-22s %10.2f %12.2f %10.2f\n", "ratio copy/mapped", copied.openMs / mapped.openMs,
                copied.lookupNs / mapped.lookupNs,
                static_cast<double>(copied.rssKiB) / static_cast<double>(mapped.rssKiB));
    if (copied.found != mapped.found) {
      std::fprintf(stderr, "the two ways found different counts\n");
      return 1;
    }
  }
  if (!written.empty()) fs::remove_all(written);
  return 0;
}
