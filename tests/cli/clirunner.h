// zentrelix-cli run as an operator runs it, for the command-line tests: the
// program is started with its arguments and a standard input, bounded in
// time, and its exit status and output are collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"

extern char** environ;

namespace zentrelix::test {

struct CliResult {
  int status = -1;  // exit status, or 128 + signal
  std::vector<std::string> out;
  std::string err;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs the program with stdin from `stdinPath` (or /dev/null); SIGINT (or
// `interruptSignal`) goes to it once `interruptWhen` (when given) holds.
// Bounded by `limit`.
inline CliResult RunCommand(const TempDir& dir, std::vector<std::string> argvText,
                            const std::string& stdinPath,
                            const std::function<bool()>& interruptWhen, std::chrono::seconds limit,
                            int interruptSignal) {
  const std::string outPath = dir.Path() + "/stdout";
  const std::string errPath = dir.Path() + "/stderr";
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  CliResult result;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return result;
  }
  const auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (interruptWhen && !interrupted && interruptWhen()) {
      kill(pid, interruptSignal);
      interrupted = true;
    }
    if (elapsed > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "zentrelix-cli did not end within the limit";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = Lines(ReadFile(outPath));
  result.err = ReadFile(errPath);
  return result;
}

inline CliResult RunCli(const TempDir& dir, const std::vector<std::string>& args,
                        const std::string& stdinPath = "/dev/null",
                        const std::function<bool()>& interruptWhen = nullptr,
                        std::chrono::seconds limit = std::chrono::seconds(60),
                        int interruptSignal = SIGINT) {
  std::vector<std::string> argvText = {ZENTRELIX_CLI_PATH};
  argvText.insert(argvText.end(), args.begin(), args.end());
  return RunCommand(dir, std::move(argvText), stdinPath, interruptWhen, limit, interruptSignal);
}

// The program under a limit of open files, soft and hard alike, so that it
// can't raise its own.
inline CliResult RunCliWithOpenFiles(const TempDir& dir, int openFiles,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argvText = {
      "/bin/sh", "-c", "ulimit -n " + std::to_string(openFiles) + " && exec \"$0\" \"$@\"",
      ZENTRELIX_CLI_PATH};
  argvText.insert(argvText.end(), args.begin(), args.end());
  return RunCommand(dir, std::move(argvText), "/dev/null", nullptr, std::chrono::seconds(60),
                    SIGINT);
}

// The program with its standard error on a terminal (a pseudo-terminal
// read here), as an operator watching its progress line runs it; SIGINT
// goes to it once `interruptWhen` holds for what the terminal has shown so
// far. `err` of the result is that text, as written. Bounded by `limit`.
inline CliResult RunCliOnTerminal(const TempDir& dir, const std::vector<std::string>& args,
                                  const std::function<bool(const std::string&)>& interruptWhen,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  CliResult result;
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    if (terminal >= 0) ::close(terminal);
    return result;
  }
  ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
  const std::string side = ::ptsname(terminal);
  const std::string outPath = dir.Path() + "/stdout";
  std::vector<std::string> argvText = {ZENTRELIX_CLI_PATH};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, side.c_str(), O_WRONLY | O_NOCTTY, 0);
  posix_spawn_file_actions_addclose(&actions, terminal);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    ::close(terminal);
    return result;
  }
  const auto drain = [&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(terminal, buffer, sizeof buffer)) > 0;)
      result.err.append(buffer, static_cast<std::size_t>(n));
  };
  const auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    drain();
    if (!interrupted && interruptWhen(result.err)) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "zentrelix-cli did not end within the limit";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  drain();
  ::close(terminal);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = Lines(ReadFile(outPath));
  return result;
}

}  // namespace zentrelix::test
