#pragma once
// "zentrelix-cli serve": the gateway (gateway/gateway.h) run from the
// command line over the pool files given, until SIGTERM or SIGINT; SIGHUP
// reads the pool files again.
//
//   zentrelix-cli serve [--http ADDR:PORT] [--socks ADDR:PORT]
//                       [--auth USER:PASS] [--retries N]
//                       [--rotate round-robin|random] POOL...
//
// With neither --http nor --socks both fronts listen on the loopback
// address, 127.0.0.1:8118 and 127.0.0.1:1080. A front on any other address
// serves whoever reaches it: it is refused without --auth.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway.h"

inline constexpr std::string_view kServeCommand = "serve";

struct ServeCommandOptions {
  TGatewayOptions Gateway;
  std::vector<std::string> Pool;
  bool Help = false;
};

// The arguments after "serve". Throws UsageError (cli/cliopts.h) for an
// unknown option, a missing or bad value, no pool file, or a front on an
// address other than loopback without --auth.
ServeCommandOptions ParseServeCommandLine(const std::vector<std::string>& args);

// Whether a front on `ip` serves only this machine.
bool IsLoopbackAddress(std::string_view ip);

// Overwrites with "*", in the process's own argument list (what ps and
// /proc/PID/cmdline show every local user), the password of --auth, byte
// for byte, and nothing else. argv[1] is "serve".
void HideServeSecrets(int argc, char** argv);

std::string ServeUsage();

// Parses, serves until SIGTERM or SIGINT and returns the exit status: 0
// after a signal, 1 when a front cannot listen or the pool has no
// upstream, 2 for a usage error.
int RunServeCommand(const std::vector<std::string>& args);
