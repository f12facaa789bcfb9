#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/recordformat.h"
#include "engine/checktypes.h"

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
  OutputFormat Format = OutputFormat::Text;
  // --sort latency: every verdict at the end of the run, fastest first.
  bool SortByLatency = false;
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

// Throws UsageError for an unknown option, a missing value, a number that is
// not a non-negative integer, or a mode name it does not know.
CliOptions ParseCommandLine(const std::vector<std::string>& args);

// "all", "http", "socks4", "socks5", "socks45" (any letter case).
std::optional<CheckMode> ModeFromName(const std::string& name);

extern const char* const kCliUsage;
