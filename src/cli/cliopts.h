#pragma once
// The command line of zentrelix-cli: one table of options, from which the
// parser (getopt_long) is set up and --help is printed, and against which
// the manual page and the bash completion are checked by the tests.

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/shard.h"
#include "engine/check/checktypes.h"
#include "engine/report/recordformat.h"

// What the command line asks for. Values left unset come from the settings
// file (-s) or the built-in defaults.
struct CliOptions {
  std::optional<CheckMode> Mode;
  std::optional<int> Threads;
  std::optional<int> TimeoutMs;
  std::optional<int> Attempts;
  std::optional<std::string> TestUrl;
  std::optional<std::string> Marker;
  std::optional<std::string> CAFile;
  bool Insecure = false;
  std::string SettingsFile;
  std::string OutDir;
  bool Parse = false;
  // --parse=extended: Parse keeps user:pass@ and [v6]:port items too.
  bool ParseExtended = false;
  std::optional<std::string> JudgeUrl;
  // Country and AS databases (MaxMind DB files).
  std::optional<std::string> GeoDb;
  std::optional<std::string> AsnDb;
  // --country, --not-country: the records kept, by the country they are
  // filed under (the exit's when known); ISO codes in capitals.
  std::vector<std::string> Countries;
  std::vector<std::string> NotCountries;
  // --unique-exit: one good line per exit address, the first written (the
  // fastest with --sort latency).
  bool UniqueExit = false;
  // --retry-dead-hosts: every kind is tried even after the connect to the
  // line's proxy failed in one.
  bool RetryDeadHosts = false;
  // --integrity: every proxy must bring back the test page unchanged.
  bool Integrity = false;
  // --shard K/N: only the lines that fall to share K of N are checked.
  std::optional<Shard> LineShard;
  OutputFormat Format = OutputFormat::Text;
  // --sort latency: every verdict at the end of the run, fastest first.
  bool SortByLatency = false;
  // --all: the records of kinds that were not good are written too, each
  // with its reason.
  bool All = false;
  // --source and --sources-file, in the order given: one source line each,
  // or a file of them (files/sourcelist.h).
  struct SourceOption {
    bool FromFile = false;
    std::string Text;
  };
  std::vector<SourceOption> Sources;
  // --db FILE ("none": off) and --no-db: the store of runs and verdicts.
  std::optional<std::string> Db;
  bool NoDb = false;
  bool Quiet = false;
  bool Help = false;
  bool Version = false;
  std::vector<std::string> Files;
};

// Bad input on the command line; the message is one line for standard error.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class CliArgument { None, Required, Optional };

// One option of the command line. A value is given as "-x VALUE" (or
// "-xVALUE"), "--name VALUE" or "--name=VALUE"; an optional one only as
// "--name=VALUE".
struct CliOptionSpec {
  const char* Long;  // the name after "--"; nullptr: a short option only
  char Short;        // the letter after "-"; 0: a long option only
  CliArgument Argument;
  // The option as --help shows it (left) and what it does (right; lines
  // split at '\n').
  const char* Label;
  const char* Help;
  // Puts the option into the options; `name` is the option as the user
  // wrote it, for error messages. nullptr: the row is only another
  // spelling of the row before it, shown and documented on its own.
  void (*Set)(CliOptions& options, const std::string& name, const char* value);
};

// Every option, in the order --help shows them.
std::span<const CliOptionSpec> CliOptionTable();

// Throws UsageError for an unknown option (a long name must be written in
// full), a missing value, a number that is not a non-negative integer, or a
// mode name it does not know. Not thread-safe: getopt_long keeps its state
// in globals.
CliOptions ParseCommandLine(const std::vector<std::string>& args);

// Overwrites with "*", in the process's own argument list (what ps and
// /proc/PID/cmdline show every local user), the secret of every address
// given to -u, --judge and --source (files::AddressSecret), byte for byte,
// and nothing else. Call it once the arguments have been copied.
void HideArgumentSecrets(int argc, char** argv);

// "all", "http", "socks4", "socks5", "socks45" (any letter case).
std::optional<CheckMode> ModeFromName(const std::string& name);

// The --help text: the synopsis and the table.
std::string CliUsage();
