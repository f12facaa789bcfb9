#include "cli/judgecmd.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "cli/cliopts.h"
#include "common/numbers.h"
#include "engine/run/processlimits.h"
#include "judge/judgeserver.h"
#include "net/netlimits.h"

// The option's value: "--name VALUE" or "--name=VALUE".
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
               std::string& value) {
  // On the two-word form `i` moves onto the value, so the caller's loop steps past it. The next
  // word is taken whatever it looks like: "--listen --help" yields the value "--help".
  const std::string& arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) throw UsageError("option '" + arg + "' needs a value");
    value = args[++i];
    return true;
  }
  // The strict length test keeps the index of '=' inside the string. "--listening" fails at the
  // '=' and ends up as an unknown argument.
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
      arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

// `ip` and `port` are written only on success, so a refused text leaves the caller's values as
// they were.
bool SplitListenAddress(std::string_view text, std::string& ip, std::string& port) {
  std::string_view host;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    // For "[::1]:8080" `close` is 4: the host is the 3 characters from 1, "::1", and the port text
    // starts at 6.
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    // An IPv6 address is written in brackets, or its last part would read
    // as the port.
    if (host.find(':') != std::string_view::npos) return false;
  }
  // Only the port is checked for form; a host such as "localhost" passes here.
  if (host.empty() || !ReadDigits(portText, 65535)) return false;
  ip = std::string(host);
  port = std::to_string(*ReadDigits(portText, 65535));
  return true;
}

// A repeated option overrides the earlier one. Help does not end the loop, so a bad argument after
// it still throws.
JudgeCommandOptions ParseJudgeCommandLine(const std::vector<std::string>& args) {
  JudgeCommandOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "-h" || args[i] == "--help") {
      options.Help = true;
    } else if (TakeValue(args, i, "--listen", value)) {
      if (!SplitListenAddress(value, options.IP, options.Port))
        throw UsageError("'" + value + "' is no ADDR:PORT ([ADDR]:PORT for IPv6)");
    } else if (TakeValue(args, i, "--max-connections", value)) {
      const auto count = ReadDigits(value, kJudgeMaxConnectionsLimit);
      // Zero is refused because MaxConnections uses it to mean that the option was not given.
      if (!count || *count == 0)
        throw UsageError("--max-connections takes a number from 1 to " +
                         std::to_string(kJudgeMaxConnectionsLimit));
      options.MaxConnections = static_cast<int>(*count);
    } else {
      throw UsageError("judge: unknown argument '" + args[i] + "'");
    }
  }
  return options;
}

std::string JudgeUsage() {
  return "Usage: zentrelix-cli judge [--listen ADDR:PORT] [--max-connections N]\n"
         "Serves the judge page that echoes each request: text at /, JSON at /json.\n"
         "\n"
         "  --listen ADDR:PORT     address to listen on (default 127.0.0.1:8080;\n"
         "                         [::1]:8080 for IPv6)\n"
         "  --max-connections N    connections open at once (default " +
         std::to_string(kJudgeDefaultMaxConnections) +
         ");\n"
         "                         past it the one waiting longest is closed\n"
         "  -h, --help             show this help\n";
}

int RunJudgeCommand(const std::vector<std::string>& args) {
  JudgeCommandOptions options;
  try {
    options = ParseJudgeCommandLine(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "zentrelix-cli: %s\n", e.what());
    std::fputs("Try 'zentrelix-cli judge --help'.\n", stderr);
    return 2;
  }
  if (options.Help) {
    std::fputs(JudgeUsage().c_str(), stdout);
    return 0;
  }

  // The signals that end the server are taken by sigwait below: blocked
  // before any worker starts, so that each thread inherits the mask and
  // none of them is interrupted by one.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&endSignals, signal);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  // Each connection served takes a descriptor; a stock soft limit of 1024
  // would hold the cap far below --max-connections.
  RaiseOpenFileLimit();
  TJudgeServerOptions serverOptions;
  serverOptions.IP = options.IP;
  serverOptions.Port = options.Port;
  if (options.MaxConnections > 0) serverOptions.MaxConnections = options.MaxConnections;
  TJudgeServer server(serverOptions);
  if (!server.Start()) {
    std::fprintf(stderr, "zentrelix-cli: %s\n", server.ErrorText().c_str());
    return 1;
  }
  const std::string& ip = server.LocalIP();
  const bool ip6 = ip.find(':') != std::string::npos;
  std::fprintf(stderr, "judge listening on %s%s%s:%d\n", ip6 ? "[" : "", ip.c_str(), ip6 ? "]" : "",
               server.LocalPort());
  std::fflush(stderr);

  int signal = 0;
  sigwait(&endSignals, &signal);
  server.Stop();
  return 0;
}
