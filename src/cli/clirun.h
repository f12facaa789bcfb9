#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/cliopts.h"
#include "common/runconfig.h"
#include "files/sourcelist.h"
#include "geo/geodb.h"

// The exit status of zentrelix-cli, as scripts test it.
inline constexpr int kExitGood = 0;      // the run ended and a proxy was good
inline constexpr int kExitNoneGood = 1;  // the run ended and none was
// The run was refused at its start (bad input, nothing checked), or its
// result files or its output could not be written.
inline constexpr int kExitTrouble = 2;
inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT: a signal stopped it
// 128 + SIGPIPE: the reader of standard output went away. The program then
// ends by that signal itself, once its files are written.
inline constexpr int kExitBrokenPipe = 141;

// The effective settings of one command-line run, after the settings file
// and the command line have been merged.
struct CliSettings {
  RunConfig Run = CommandLineDefaults();
  // What the settings file holds that the run does without (an attempts
  // text that is not a number, say), for standard error; "" when nothing.
  std::string Warning;
  // The database files and folders the search passed over, and why: each
  // once, for standard error.
  std::vector<std::string> PassedOver;
  // The country and AS databases the options or the settings name, opened;
  // null without either.
  std::shared_ptr<const geo::Places> Places;
  // The store the run is recorded in (cli/runrecord.h); "" for none.
  std::string StorePath;
};

// Merges -s FILE and the options over the built-in defaults. Throws
// UsageError for a value that is not a usable integer or mode, and for a
// run without a judge that lacks the test address or the marker.
CliSettings ResolveSettings(const CliOptions& options);

// The FILE that stands for standard input.
inline constexpr std::string_view kStandardInputFile = "-";

// The proxy lines of the run: the FILEs (or `standardInput` when none and
// no source is named; also for a FILE "-"), each
// decoded and split into lines; with --parse only the address-and-port items
// (and with --parse=extended the credentialed and IPv6 ones as well).
// Throws UsageError for a file that cannot be read. A text that a NUL
// ended early gives its lines before the NUL; `cuts`, when given, receives
// a message for each (which file, or standard input, and which line).
// `origins`, when given, receives where each line came from (the first
// file, standard input or source that held it) for the store.
struct LineOrigins {
  std::vector<std::string> Names;
  // Each line's index into Names; empty while there is only one name,
  // which is then every line's.
  std::unordered_map<std::string, std::uint32_t> ByLine;

  // The line's index into Names (0 for a line not found).
  std::uint32_t Of(const std::string& line) const;
};
std::vector<std::string> GatherLines(const CliOptions& options, std::FILE* standardInput,
                                     std::vector<std::string>* cuts = nullptr,
                                     LineOrigins* origins = nullptr);

// --source and --sources-file: the sources named, in the order given.
// Throws UsageError for a sources file that cannot be read.
std::vector<files::ListSource> GatherSources(const CliOptions& options);

// Pulls the lists of the sources (directly, with the run's timeout for each
// wait and its certificate rules), writes one report line per source to
// `err`, and adds the merged lines to `lines` (of the --shard share only).
// With -o the merged list is written there as sources.txt, so that the run
// can be repeated without the network. `stop` cuts the fetches short.
// False when no source could be read.
bool AddSourceLines(const CliOptions& options, const CliSettings& settings,
                    const std::vector<files::ListSource>& sources, std::vector<std::string>& lines,
                    const std::atomic<bool>& stop, std::FILE* err, LineOrigins* origins = nullptr);

// Drops every line whose text, trimmed, an earlier line has (blank lines
// stay: they are passed over anyway) and returns how many went. The first
// of each is kept as written.
std::size_t DropDuplicateLines(std::vector<std::string>& lines);

// Runs the check (its duplicate lines dropped) and returns the exit
// status: kExitGood or kExitNoneGood for a finished run (also kExitNoneGood
// when the system refuses the run its first thread), kExitInterrupted after
// `stop` (set by a signal handler to end the run early; the files are still
// written), kExitBrokenPipe when `out` is a pipe whose reader has gone (the
// run is stopped as by `stop`), kExitTrouble when the result files or `out`
// could not be written, or when the start of the run refused it.
int RunCli(const CliOptions& options, const CliSettings& settings, std::vector<std::string> lines,
           const std::atomic<bool>& stop, std::FILE* out, std::FILE* err, bool showProgress,
           const LineOrigins* origins = nullptr);
