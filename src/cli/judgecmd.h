#pragma once
// "zentrelix-cli judge": the judge server (judge/judgeserver.h) run
// from the command line, until SIGTERM or SIGINT.
//
//   zentrelix-cli judge [--listen ADDR:PORT] [--max-connections N]
//
// ADDR:PORT is "127.0.0.1:8080" or, for IPv6, "[::1]:8080". The default
// listens on the loopback address only: serving the world is the
// operator's own choice, made by naming another address.

#include <string>
#include <string_view>
#include <vector>

// The first argument that starts the judge instead of a check run.
inline constexpr std::string_view kJudgeCommand = "judge";

struct JudgeCommandOptions {
  std::string IP = "127.0.0.1";
  std::string Port = "8080";
  int MaxConnections = 0;  // 0: the server's default
  bool Help = false;
};

// The arguments after "judge". Throws UsageError (cli/cliopts.h) for an
// unknown option, a missing value, an address that is no ADDR:PORT or a
// number out of range.
JudgeCommandOptions ParseJudgeCommandLine(const std::vector<std::string>& args);

// The value of the option `name` at args[i], "--name VALUE" (i moves past
// the value) or "--name=VALUE"; false when args[i] is another option.
// Throws UsageError when the value is missing.
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
               std::string& value);

// "host:port", "[v6]:port": false when the text is neither, or the port no
// number from 0 to 65535.
bool SplitListenAddress(std::string_view text, std::string& ip, std::string& port);

std::string JudgeUsage();

// Parses, serves until SIGTERM, SIGINT or SIGHUP and returns the exit
// status: 0 after a signal, 1 when the address cannot be had, 2 for a
// usage error.
int RunJudgeCommand(const std::vector<std::string>& args);
