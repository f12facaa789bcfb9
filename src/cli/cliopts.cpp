#include "cli/cliopts.h"

#include <algorithm>
#include <cctype>
#include <charconv>

const char* const kCliUsage =
    "usage: zentrelix-cli [-m all|http|socks4|socks5|socks45] [-t THREADS] [-T TIMEOUT_MS]\n"
    "                     [-a ATTEMPTS] [-u URL] [-k MARKER] [-s SETTINGS_INI] [-o OUTDIR]\n"
    "                     [--ca-file CA_PEM] [--insecure] [--parse[=extended]] [--judge URL]\n"
    "                     [--format text|json|csv] [--sort latency] [-q] [FILE...]\n"
    "\n"
    "Checks the proxy lines of the FILEs (or of standard input) and prints each good one\n"
    "as soon as it is found, e.g. \"1.2.3.4:1080 - socks5\". A line is host:port,\n"
    "user:pass@host:port, host:port:user:pass, [v6addr]:port or\n"
    "http|socks4|socks5://[user:pass@]host:port (only that protocol is tried).\n"
    "\n"
    "  -m MODE     protocols to check: all, http, socks4, socks5, socks45 (default all)\n"
    "  -t THREADS  worker threads (default 80)\n"
    "  -T MS       timeout of every wait, in milliseconds (default 2500)\n"
    "  -a N        attempts per protocol (default 1)\n"
    "  -u URL      test address fetched through each proxy\n"
    "  -k MARKER   text the test page must contain\n"
    "  --ca-file FILE\n"
    "              for an https test address: trust the CA certificates of this PEM\n"
    "              file too (beside the system's)\n"
    "  --insecure  for an https test address: take any certificate (no verification)\n"
    "  -s FILE     settings file (ztsettings.ini format) for the defaults above\n"
    "  -o DIR      write http.txt, socks4.txt, socks5.txt and results.json there,\n"
    "              every 15 s and at the end\n"
    "  --parse     take only the address:port items out of the input text\n"
    "  --parse=extended\n"
    "              the same, keeping user:pass@address:port and [v6addr]:port items too\n"
    "  --judge URL fetch this judge page (it echoes the request) through each proxy in\n"
    "              place of -u; a proxy is good when the echo comes back, and its exit\n"
    "              address and anonymity are told; -u and -k are then not needed\n"
    "  --format F  text (the result line, default), json (one object a line) or csv\n"
    "  --sort latency\n"
    "              write the good proxies at the end of the run, fastest first\n"
    "  -q          no progress line on standard error\n"
    "  --help      this text\n"
    "  --version   the program's version\n";

namespace {

int ParseCount(const std::string& option, const std::string& value) {
  int result = 0;
  const char* begin = value.data();
  const char* end = begin + value.size();
  const auto [ptr, ec] = std::from_chars(begin, end, result);
  if (value.empty() || ec != std::errc() || ptr != end)
    throw UsageError("option " + option + ": '" + value + "' is not an integer");
  if (result < 0) throw UsageError("option " + option + ": '" + value + "' is negative");
  return result;
}

// A long option that takes a value, as "--name VALUE" or "--name=VALUE".
// True when args[i] is that option; the value goes to *value and i moves
// past it.
bool LongValue(const std::vector<std::string>& args, std::size_t& i, const std::string& name,
               std::string* value) {
  const std::string& arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
    *value = args[++i];
    return true;
  }
  if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

std::optional<CheckMode> ModeFromName(const std::string& name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "all") return CheckMode::ALL;
  if (lower == "http") return CheckMode::HTTP;
  if (lower == "socks4") return CheckMode::SOCKS4;
  if (lower == "socks5") return CheckMode::SOCKS5;
  if (lower == "socks45") return CheckMode::SOCKS45;
  return std::nullopt;
}

CliOptions ParseCommandLine(const std::vector<std::string>& args) {
  CliOptions options;
  bool onlyFiles = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyFiles || arg == "-" || arg.empty() || arg[0] != '-') {
      options.Files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
      continue;
    }
    if (arg == "--version") {
      options.Version = true;
      continue;
    }
    if (arg == "--parse") {
      options.Parse = true;
      continue;
    }
    std::string value;
    if (LongValue(args, i, "--parse", &value)) {
      if (value != "extended")
        throw UsageError("unknown --parse variant '" + value + "' (--parse or --parse=extended)");
      options.Parse = true;
      options.ParseExtended = true;
      continue;
    }
    if (LongValue(args, i, "--judge", &value)) {
      options.JudgeUrl = value;
      continue;
    }
    if (LongValue(args, i, "--format", &value)) {
      const auto format = OutputFormatFromName(value);
      if (!format) throw UsageError("unknown format '" + value + "' (text, json, csv)");
      options.Format = *format;
      continue;
    }
    if (LongValue(args, i, "--sort", &value)) {
      if (value != "latency") throw UsageError("unknown sort key '" + value + "' (latency)");
      options.SortByLatency = true;
      continue;
    }
    if (arg == "-q") {
      options.Quiet = true;
      continue;
    }
    if (arg == "--insecure") {
      options.Insecure = true;
      continue;
    }
    if (arg == "--ca-file") {
      if (i + 1 >= args.size()) throw UsageError("option " + arg + " needs a value");
      options.CAFile = args[++i];
      continue;
    }
    if (arg.size() != 2 || std::string("mtTaukso").find(arg[1]) == std::string::npos)
      throw UsageError("unknown option " + arg);
    if (i + 1 >= args.size()) throw UsageError("option " + arg + " needs a value");
    value = args[++i];
    switch (arg[1]) {
      case 'm':
        options.Mode = ModeFromName(value);
        if (!options.Mode)
          throw UsageError("unknown mode '" + value + "' (all, http, socks4, socks5, socks45)");
        break;
      case 't':
        options.Threads = ParseCount(arg, value);
        break;
      case 'T':
        options.TimeoutMs = ParseCount(arg, value);
        break;
      case 'a':
        options.Attempts = ParseCount(arg, value);
        break;
      case 'u':
        options.TestUrl = value;
        break;
      case 'k':
        options.Marker = value;
        break;
      case 's':
        options.SettingsFile = value;
        break;
      case 'o':
        options.OutDir = value;
        break;
    }
  }
  return options;
}
