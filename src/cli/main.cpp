#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli/cliopts.h"
#include "cli/clirun.h"
#include "cli/judgecmd.h"
#include "cli/servecmd.h"
#include "common/version.h"
#include "engine/run/processlimits.h"
#include "net/socket/sockapi.h"

namespace {

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop.store(true); }

// Ends the program as one whose reader has gone ends: by SIGPIPE, which
// the shell shows as status 141 and which tells a caller such as xargs
// that the program was cut off rather than failed.
[[noreturn]] void EndByBrokenPipe() {
  std::fflush(stderr);
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  std::raise(SIGPIPE);
  std::_Exit(kExitBrokenPipe);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  HideArgumentSecrets(argc, argv);
  if (!args.empty() && args.front() == kJudgeCommand)
    return RunJudgeCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!args.empty() && args.front() == kServeCommand) {
    HideServeSecrets(argc, argv);
    return RunServeCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  CliOptions options;
  CliSettings settings;
  std::vector<std::string> lines;
  std::vector<files::ListSource> sources;
  try {
    options = ParseCommandLine(args);
    if (options.Help) {
      std::fputs(CliUsage().c_str(), stdout);
      return 0;
    }
    if (options.Version) {
      std::printf("zentrelix-cli %s\n", kZentrelixVersion);
      return 0;
    }
    settings = ResolveSettings(options);
    if (!settings.Warning.empty())
      std::fprintf(stderr, "zentrelix-cli: %s\n", settings.Warning.c_str());
    for (const std::string& note : settings.PassedOver)
      std::fprintf(stderr, "zentrelix-cli: %s\n", note.c_str());
    sources = GatherSources(options);
    std::vector<std::string> cuts;
    lines = GatherLines(options, stdin, &cuts);
    for (const std::string& cut : cuts) std::fprintf(stderr, "zentrelix-cli: %s\n", cut.c_str());
  } catch (const UsageError& e) {
    std::fprintf(stderr, "zentrelix-cli: %s\n", e.what());
    std::fputs("Try 'zentrelix-cli --help'.\n", stderr);
    return kExitTrouble;
  }

  RaiseOpenFileLimit();
  TSocketLibraryScope sockets;

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // A logout (SIGHUP) and a kill (SIGTERM) end the run as Ctrl-C does: the
  // fetches are cut and the files written.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);

  if (!sources.empty() && !AddSourceLines(options, settings, sources, lines, gStop, stderr) &&
      lines.empty()) {
    std::fputs("zentrelix-cli: no source could be read; nothing to check\n", stderr);
    return kExitNoneGood;
  }
  if (gStop.load()) return kExitInterrupted;

  const bool showProgress = !options.Quiet && ::isatty(STDERR_FILENO);
  const int status =
      RunCli(options, settings, std::move(lines), gStop, stdout, stderr, showProgress);
  if (status == kExitBrokenPipe) EndByBrokenPipe();
  return status;
}
