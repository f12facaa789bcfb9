#include "cli/cliopts.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/ascii.h"
#include "common/numbers.h"
#include "common/text.h"
#include "files/errors.h"
#include "files/sourcelist.h"
#include "files/textfile.h"
#include "geo/geodb.h"

namespace {

// A file of addresses named as @FILE holds a few lines.
constexpr std::size_t kAddressFileMaxBytes = 64 * 1024;

int ParseCount(const std::string& option, const std::string& value) {
  const std::optional<std::int32_t> result = ReadInt32(value, TSignRule::MinusOnly);
  if (!result) throw UsageError("option " + option + ": '" + value + "' is not an integer");
  if (*result < 0) throw UsageError("option " + option + ": '" + value + "' is negative");
  return *result;
}

std::vector<std::string> ParseCountries(const std::string& option, const std::string& value) {
  std::vector<std::string> countries = geo::CountryList(value);
  if (countries.empty()) throw UsageError(option + " needs a list such as DE,NL");
  return countries;
}

// The addresses a value names: the value itself, or for "@FILE" every line
// of FILE that is neither blank nor a comment, so that a password need never
// stand on the command line, where every local user can read it.
std::vector<std::string> AddressesOf(const std::string& option, const char* value) {
  if (value[0] != '@') return {value};
  const std::string path(value + 1);
  std::string text;
  try {
    text = files::ReadFileBytes(path, kAddressFileMaxBytes);
  } catch (const files::FileError& e) {
    throw UsageError("option " + option + ": " + e.what());
  }
  if (text.size() > kAddressFileMaxBytes)
    throw UsageError("option " + option + ": " + path + " is over " +
                     std::to_string(kAddressFileMaxBytes >> 10) + " KiB");
  std::vector<std::string> addresses;
  ForEachLine(DecodeText(std::move(text)), [&](std::string_view line) {
    line = Trim(line);
    if (!line.empty() && line.front() != '#') addresses.emplace_back(line);
  });
  if (addresses.empty()) throw UsageError("option " + option + ": " + path + " holds no address");
  return addresses;
}

// -u takes one address, from the command line or its file.
std::string OneAddress(const std::string& option, const char* value) {
  std::vector<std::string> addresses = AddressesOf(option, value);
  if (addresses.size() > 1)
    throw UsageError("option " + option + ": " + std::string(value + 1) +
                     " holds more than one address");
  return std::move(addresses.front());
}

}  // namespace

std::optional<CheckMode> ModeFromName(const std::string& name) {
  const std::string lower = LowerAsciiText(name);
  if (lower == "all") return CheckMode::ALL;
  if (lower == "http") return CheckMode::HTTP;
  if (lower == "socks4") return CheckMode::SOCKS4;
  if (lower == "socks5") return CheckMode::SOCKS5;
  if (lower == "socks45") return CheckMode::SOCKS45;
  return std::nullopt;
}

namespace {

// The synopsis above the table in --help.
constexpr const char* kUsageHead =
    "usage: zentrelix-cli [-m all|http|socks4|socks5|socks45] [-t THREADS] [-T TIMEOUT_MS]\n"
    "                     [-a ATTEMPTS] [-u URL] [-k MARKER] [-s SETTINGS_INI] [-o OUTDIR]\n"
    "                     [--ca-file CA_PEM] [--insecure] [--parse[=extended]] [--judge URL]\n"
    "                     [--geo-db FILE] [--asn-db FILE] [--country LIST] [--not-country LIST]\n"
    "                     [--unique-exit] [--retry-dead-hosts] [--integrity] [--shard K/N]\n"
    "                     [--format text|json|csv] [--sort latency] [--all]\n"
    "                     [--source SOURCE]... [--sources-file FILE]... [--db FILE]\n"
    "                     [--no-db] [-q] [FILE...]\n"
    "       zentrelix-cli judge [--listen ADDR:PORT] [--max-connections N]\n"
    "       zentrelix-cli runs [show ID [--format text|json|csv] [--all]] [--db FILE]\n"
    "\n"
    "Checks the proxy lines of the FILEs (or of standard input; a FILE \"-\" is standard\n"
    "input too) and prints each good one as soon as it is found, e.g.\n"
    "\"1.2.3.4:1080 - socks5\"; a line written twice is checked once. A line is host:port,\n"
    "user:pass@host:port, host:port:user:pass, [v6addr]:port or\n"
    "http|socks4|socks5://[user:pass@]host:port (only that protocol is tried).\n"
    "\n";

// Short names, so that a row of the table reads on a line or two: the
// argument kinds, and the options, the name and the value a setter takes.
using A = CliArgument;
using O = CliOptions;
using N = const std::string&;
using V = const char*;

const std::array kOptions{
    CliOptionSpec{nullptr, 'm', A::Required, "-m MODE",
                  "protocols to check: all, http, socks4, socks5, socks45 (default all)",
                  [](O& o, N, V v) {
                    o.Mode = ModeFromName(v);
                    if (!o.Mode)
                      throw UsageError("unknown mode '" + std::string(v) +
                                       "' (all, http, socks4, socks5, socks45)");
                  }},
    CliOptionSpec{nullptr, 't', A::Required, "-t THREADS", "worker threads (default 80)",
                  [](O& o, N n, V v) { o.Threads = ParseCount(n, v); }},
    CliOptionSpec{nullptr, 'T', A::Required, "-T MS",
                  "timeout of every wait, in milliseconds (default 2500)",
                  [](O& o, N n, V v) { o.TimeoutMs = ParseCount(n, v); }},
    CliOptionSpec{nullptr, 'a', A::Required, "-a N", "attempts per protocol (default 1)",
                  [](O& o, N n, V v) { o.Attempts = ParseCount(n, v); }},
    CliOptionSpec{nullptr, 'u', A::Required, "-u URL",
                  "test address fetched through each proxy (an http:// or https:// URL).\n"
                  "A password in it is blanked out of the command line at start (others\n"
                  "can read that); -u @FILE reads the address from FILE's one line,\n"
                  "never putting it there",
                  [](O& o, N n, V v) { o.TestUrl = OneAddress(n, v); }},
    CliOptionSpec{nullptr, 'k', A::Required, "-k MARKER", "text the test page must contain",
                  [](O& o, N, V v) { o.Marker = v; }},
    CliOptionSpec{"ca-file", 0, A::Required, "--ca-file FILE",
                  "for an https test address: trust the CA certificates of this PEM\n"
                  "file too (beside the system's)",
                  [](O& o, N, V v) { o.CAFile = v; }},
    CliOptionSpec{"insecure", 0, A::None, "--insecure",
                  "for an https test address: take any certificate (no verification)",
                  [](O& o, N, V) { o.Insecure = true; }},
    CliOptionSpec{nullptr, 's', A::Required, "-s FILE",
                  "settings file (ztsettings.ini format) for the defaults above",
                  [](O& o, N, V v) { o.SettingsFile = v; }},
    CliOptionSpec{nullptr, 'o', A::Required, "-o DIR",
                  "write http.txt, socks4.txt, socks5.txt and results.json there,\n"
                  "every 15 s and at the end",
                  [](O& o, N, V v) { o.OutDir = v; }},
    CliOptionSpec{"db", 0, A::Required, "--db FILE",
                  "record the run and every verdict in this store (SQLite) in place of\n"
                  "history.sqlite in the data folder; 'none' for no store",
                  [](O& o, N, V v) { o.Db = v; }},
    CliOptionSpec{"no-db", 0, A::None, "--no-db", "record nothing in the store",
                  [](O& o, N, V) { o.NoDb = true; }},
    CliOptionSpec{"parse", 0, A::Optional, "--parse",
                  "take only the address:port items out of the input text",
                  [](O& o, N, V v) {
                    if (v && std::string_view(v) != "extended")
                      throw UsageError("unknown --parse variant '" + std::string(v) +
                                       "' (--parse or --parse=extended)");
                    o.Parse = true;
                    if (v) o.ParseExtended = true;
                  }},
    CliOptionSpec{"parse=extended", 0, A::None, "--parse=extended",
                  "the same, keeping user:pass@address:port and [v6addr]:port items too", nullptr},
    CliOptionSpec{"judge", 0, A::Required, "--judge URL",
                  "fetch this judge page (it echoes the request) through each proxy in\n"
                  "place of -u; a proxy is good when the echo comes back, and its exit\n"
                  "address and anonymity are told; -u and -k are then not needed.\n"
                  "Repeat it for several judges: those that do not answer without a\n"
                  "proxy at the start are left out, and the fetches spread over the rest.\n"
                  "A password is blanked as for -u; --judge @FILE takes a judge from\n"
                  "every line of FILE",
                  [](O& o, N n, V v) {
                    for (const std::string& judge : AddressesOf(n, v))
                      o.JudgeUrl = o.JudgeUrl ? *o.JudgeUrl + " " + judge : judge;
                  }},
    CliOptionSpec{"geo-db", 0, A::Required, "--geo-db FILE",
                  "country database (MaxMind DB): json and csv gain where each proxy\n"
                  "and its exit address are (entry_ip, country, ...); 'none' for no\n"
                  "database; without it, one is looked for (see below)",
                  [](O& o, N, V v) { o.GeoDb = v; }},
    CliOptionSpec{"asn-db", 0, A::Required, "--asn-db FILE",
                  "AS database (MaxMind DB): the network of each, asn and as_org;\n"
                  "'none' for no database; without it, one is looked for",
                  [](O& o, N, V v) { o.AsnDb = v; }},
    CliOptionSpec{"country", 0, A::Required, "--country LIST",
                  "write only the records whose country (the exit's when known) is in\n"
                  "LIST, ISO codes such as DE,NL; needs a country database",
                  [](O& o, N n, V v) { o.Countries = ParseCountries(n, v); }},
    CliOptionSpec{"not-country", 0, A::Required, "--not-country LIST",
                  "write only the records whose country is not in LIST",
                  [](O& o, N n, V v) { o.NotCountries = ParseCountries(n, v); }},
    CliOptionSpec{"unique-exit", 0, A::None, "--unique-exit",
                  "with --judge: write one good line per exit address, the first found\n"
                  "(the fastest with --sort latency)",
                  [](O& o, N, V) { o.UniqueExit = true; }},
    CliOptionSpec{"retry-dead-hosts", 0, A::None, "--retry-dead-hosts",
                  "try every kind of a line even when the connect to its proxy failed\n"
                  "in one (by default the kinds left get that verdict untried)",
                  [](O& o, N, V) { o.RetryDeadHosts = true; }},
    CliOptionSpec{"integrity", 0, A::None, "--integrity",
                  "fetch the -u page once without a proxy at the start, and count a\n"
                  "proxy whose page differs as not good (tampered); for a static page",
                  [](O& o, N, V) { o.Integrity = true; }},
    CliOptionSpec{"shard", 0, A::Required, "--shard K/N",
                  "check only the lines that fall to share K of N (1 <= K <= N), by a\n"
                  "hash of each line: the same command with K = 1..N on N machines\n"
                  "checks the whole list once",
                  [](O& o, N n, V v) {
                    o.LineShard = ParseShard(v);
                    if (!o.LineShard)
                      throw UsageError("option " + n + ": '" + std::string(v) +
                                       "' is not K/N with 1 <= K <= N");
                  }},
    CliOptionSpec{"format", 0, A::Required, "--format F",
                  "text (the result line, default), json (one object a line) or csv",
                  [](O& o, N, V v) {
                    const auto format = OutputFormatFromName(v);
                    if (!format)
                      throw UsageError("unknown format '" + std::string(v) + "' (text, json, csv)");
                    o.Format = *format;
                  }},
    CliOptionSpec{"sort", 0, A::Required, "--sort latency",
                  "write the good proxies at the end of the run, fastest first",
                  [](O& o, N, V v) {
                    if (std::string_view(v) != "latency")
                      throw UsageError("unknown sort key '" + std::string(v) + "' (latency)");
                    o.SortByLatency = true;
                  }},
    CliOptionSpec{"all", 0, A::None, "--all",
                  "write the proxies that were not good too, each kind with its reason\n"
                  "(refused, timeout, auth-required, ...), and count the reasons at the end",
                  [](O& o, N, V) { o.All = true; }},
    CliOptionSpec{"source", 0, A::Required, "--source SOURCE",
                  "also check the items of a list pulled from SOURCE: an http:// or\n"
                  "https:// address or a file, after an optional kind that its items\n"
                  "are checked in only (\"socks5 https://host/s5.txt\"); repeatable.\n"
                  "A password in it is blanked on the command line at start; a\n"
                  "--sources-file keeps it off the command line altogether",
                  [](O& o, N, V v) {
                    o.Sources.push_back({false, v});
                  }},
    CliOptionSpec{"sources-file", 0, A::Required, "--sources-file FILE",
                  "the same for every line of FILE (# starts a comment); repeatable.\n"
                  "Without FILEs, standard input is then not read; with -o, the merged\n"
                  "list is written there as sources.txt",
                  [](O& o, N, V v) {
                    o.Sources.push_back({true, v});
                  }},
    CliOptionSpec{nullptr, 'q', A::None, "-q", "no progress line and no summary on standard error",
                  [](O& o, N, V) { o.Quiet = true; }},
    CliOptionSpec{"help", 'h', A::None, "--help", "this text", [](O& o, N, V) { o.Help = true; }},
    CliOptionSpec{"version", 0, A::None, "--version", "the program's version",
                  [](O& o, N, V) { o.Version = true; }},
};

// getopt_long's answer for a long option: its row, past every letter.
constexpr int kLongBase = 256;

// ":" first: getopt_long prints nothing itself and tells a missing value
// apart; "-" before it: every file comes back in its place, so nothing is
// reordered and POSIXLY_CORRECT changes nothing.
std::string ShortOptions() {
  std::string letters = "-:";
  for (const CliOptionSpec& spec : kOptions) {
    if (spec.Short == 0 || !spec.Set) continue;
    letters.push_back(spec.Short);
    if (spec.Argument == A::Required) letters.push_back(':');
  }
  return letters;
}

std::vector<option> LongOptions() {
  std::vector<option> longs;
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    const CliOptionSpec& spec = kOptions[i];
    if (!spec.Long || !spec.Set) continue;
    const int hasArg = spec.Argument == A::None       ? no_argument
                       : spec.Argument == A::Required ? required_argument
                                                      : optional_argument;
    longs.push_back({spec.Long, hasArg, nullptr, kLongBase + static_cast<int>(i)});
  }
  longs.push_back({nullptr, 0, nullptr, 0});
  return longs;
}

// The option getopt_long refused, as the user wrote it: a letter it names
// in optopt, a long option only by its place.
std::string RefusedOption(char* const* argv) {
  if (optopt > 0 && optopt < kLongBase) return std::string("-") + static_cast<char>(optopt);
  return argv[optind - 1];
}

// The row of a letter or of getopt_long's answer for a long option. A long
// name must be written in full: getopt_long also takes any unambiguous
// start of one, which would make a later option change what an old
// command line means.
const CliOptionSpec& Row(int answer, char* const* argv, std::string& name) {
  if (answer < kLongBase) {
    name = std::string("-") + static_cast<char>(answer);
    return *std::find_if(kOptions.begin(), kOptions.end(),
                         [answer](const CliOptionSpec& spec) { return spec.Short == answer; });
  }
  const CliOptionSpec& spec = kOptions[static_cast<std::size_t>(answer - kLongBase)];
  // A value given apart is the element after the option.
  const char* written = argv[optind - 1];
  if (optarg == written) written = argv[optind - 2];
  const std::string_view text(written);
  name = std::string(text.substr(0, text.find('=')));
  if (name != std::string("--") + spec.Long)
    throw UsageError("unknown option " + std::string(text));
  return spec;
}

}  // namespace

std::span<const CliOptionSpec> CliOptionTable() { return kOptions; }

namespace {

// The options whose values may hold an address with a password.
bool HoldsAddresses(const CliOptionSpec& spec) {
  return spec.Short == 'u' || (spec.Long && (std::string_view(spec.Long) == "judge" ||
                                             std::string_view(spec.Long) == "source"));
}

// Every blank-separated word of the value that is an address with a secret
// gets that secret overwritten in place.
void BlankSecrets(char* value) {
  const std::string_view text(value);
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find(' ', from);
    if (to == std::string_view::npos) to = text.size();
    if (const auto secret = files::AddressSecret(text.substr(from, to - from)))
      std::memset(value + from + secret->first, '*', secret->second - secret->first);
    from = to + 1;
  }
}

}  // namespace

void HideArgumentSecrets(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* const arg = argv[i];
    if (std::strcmp(arg, "--") == 0) return;
    if (arg[0] != '-' || arg[1] == '\0') continue;
    if (arg[1] == '-') {
      char* const eq = std::strchr(arg, '=');
      const std::string_view name(
          arg + 2, eq ? static_cast<std::size_t>(eq - arg - 2) : std::strlen(arg + 2));
      const auto spec = std::find_if(kOptions.begin(), kOptions.end(), [name](const auto& row) {
        return row.Long && row.Set && name == row.Long;
      });
      if (spec == kOptions.end() || spec->Argument == A::None) continue;
      // An optional value comes only after "=".
      char* const value = eq                                              ? eq + 1
                          : spec->Argument == A::Required && i + 1 < argc ? argv[++i]
                                                                          : nullptr;
      if (value && HoldsAddresses(*spec)) BlankSecrets(value);
      continue;
    }
    // A group of letters: those without a value, then perhaps one with a
    // value, which is the rest of the group or the next argument.
    for (char* letter = arg + 1; *letter != '\0'; ++letter) {
      const auto spec = std::find_if(kOptions.begin(), kOptions.end(), [letter](const auto& row) {
        return row.Short == *letter && row.Set;
      });
      if (spec == kOptions.end() || spec->Argument == A::None) continue;
      char* const value = letter[1] != '\0' ? letter + 1 : i + 1 < argc ? argv[++i] : nullptr;
      if (value && HoldsAddresses(*spec)) BlankSecrets(value);
      break;
    }
  }
}

std::string CliUsage() {
  // The label column is 12 wide; a longer label has its text below it.
  constexpr std::size_t kLabelWidth = 12;
  const std::string indent(2 + kLabelWidth, ' ');
  std::string usage = kUsageHead;
  for (const CliOptionSpec& spec : kOptions) {
    const std::string label(spec.Label);
    usage += "  " + label;
    usage +=
        label.size() < kLabelWidth ? std::string(kLabelWidth - label.size(), ' ') : "\n" + indent;
    for (const char* c = spec.Help; *c != '\0'; ++c) {
      usage.push_back(*c);
      if (*c == '\n') usage += indent;
    }
    usage.push_back('\n');
  }
  usage +=
      "\nWithout --geo-db, --asn-db or their settings, the databases are looked for in\n"
      "$XDG_DATA_HOME/zentrelix/ (~/.local/share/zentrelix/), /usr/share/GeoIP/,\n"
      "/var/lib/GeoIP/ and the program's folder (ZENTRELIX_GEO_DIRS, folders separated\n"
      "by ':', replaces these), under the names\n"
      "  country: geo-whois-asn-country.mmdb, GeoLite2-Country.mmdb, dbip-country-lite.mmdb\n"
      "  AS:      ip-location-db-asn.mmdb, GeoLite2-ASN.mmdb, dbip-asn-lite.mmdb\n"
      "The source tree's scripts/fetch-geodb.sh fetches the first of each into the\n"
      "user's data folder: country data by the NRO (nro.net), AS data by Route Views\n"
      "(routeviews.org), the NRO and DB-IP (db-ip.com), each under CC BY 4.0, as\n"
      "ip-location-db publishes them.\n"
      "\nExit status: 0 when a proxy was good, 1 when the run ended and none was (or\n"
      "there was nothing to check), 2 when the run was refused at its start (bad input,\n"
      "nothing checked) or its result files or its output could not be written, 130\n"
      "after Ctrl-C, SIGTERM or SIGHUP (the files still written). When the reader of\n"
      "standard output goes away (| head), the run stops as after Ctrl-C and the program\n"
      "ends by SIGPIPE (status 141 in the shell). --all does not change the status.\n";
  return usage;
}

CliOptions ParseCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> texts{"zentrelix-cli"};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(texts.size());
  const std::string letters = ShortOptions();
  const std::vector<option> longs = LongOptions();

  CliOptions options;
  // 0, not 1: glibc then also forgets a half-read group of letters left
  // by an earlier command line.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int answer = getopt_long(argc, argv.data(), letters.c_str(), longs.data(), nullptr);
    if (answer == -1) break;
    if (answer == 1) {
      options.Files.emplace_back(optarg);
      continue;
    }
    if (answer == '?') throw UsageError("unknown option " + RefusedOption(argv.data()));
    if (answer == ':') throw UsageError("option " + RefusedOption(argv.data()) + " needs a value");
    std::string name;
    const CliOptionSpec& spec = Row(answer, argv.data(), name);
    spec.Set(options, name, optarg);
  }
  // What follows "--" is files only.
  for (int i = optind; i < argc; ++i) options.Files.push_back(texts[static_cast<std::size_t>(i)]);
  return options;
}
