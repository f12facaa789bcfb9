/*
 * Runs a child process for a test, with optional pipes to its input and output, and makes sure it
 * ends with its owner. Start forks and executes the command, ReadLine takes its output line by
 * line, and Stop asks it to end and then forces it. Running also collects an ended child, after
 * which FPid is -1 and FStatus holds the result. Start, move assignment and the destructor all go
 * through Stop, so an object looks after one child at a time. FindProgram locates an executable by
 * name.
 */
#include "support/childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zentrelix::test {

ChildProcess::~ChildProcess() { Stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Stop();
    FPid = other.FPid;
    FStatus = other.FStatus;
    FOwnGroup = other.FOwnGroup;
    FStdin = other.FStdin;
    FStdout = other.FStdout;
    FPending = std::move(other.FPending);
    // Empties the source, so that its destructor neither signals the child nor closes descriptors
    // that now belong here.
    other.FPid = -1;
    other.FStdin = other.FStdout = -1;
  }
  return *this;
}

void ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: empty command");
  Stop();
  // Our ends carry O_CLOEXEC so that other children (the real servers)
  // never inherit them and keep a lab alive after its owner is gone.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (options.stdinPipe && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (options.stdoutPipe && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  int err = -1;
  if (!options.stderrFile.empty()) {
    err = ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err < 0) throw std::runtime_error("cannot open " + options.stderrFile);
  }
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers refer into argv, and execv needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(options.stdinPipe ? in[0] : devnull, 0);
    ::dup2(options.stdoutPipe ? out[1] : (err >= 0 ? err : devnull), 1);
    ::dup2(err >= 0 ? err : devnull, 2);
    if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) _exit(126);
    if (options.ownGroup) ::setpgid(0, 0);
    // A test killed by its runner's timeout cannot run destructors; the
    // kernel then ends the servers it started.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before the prctl call, no signal will ever come; a changed parent id
    // reveals that case.
    if (::getppid() != parent) _exit(125);
    // The test runner may block signals; the child starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
    // from the test.
    _exit(127);
  }
  FPid = pid;
  FStatus = -1;
  FOwnGroup = options.ownGroup;
  if (FOwnGroup) ::setpgid(pid, pid);  // also here: no race with an early Stop
  if (options.stdinPipe) {
    ::close(in[0]);
    FStdin = in[1];
  }
  // The parent must drop its copy of the write end, or ReadLine would never see end of file after
  // the child exits.
  if (options.stdoutPipe) {
    ::close(out[1]);
    FStdout = out[0];
  }
  if (err >= 0) ::close(err);
}

// Bytes past the newline wait in FPending for the next call: "ab\ncd" yields "ab" and keeps "cd".
// Returns false at the deadline, at end of output or on an error, and leaves an unfinished line in
// FPending.
bool ChildProcess::ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline) {
  if (FStdout < 0) return false;
  for (int reads = 0; reads < 100000; ++reads) {
    std::size_t eol = FPending.find('\n');
    if (eol != std::string::npos) {
      line = FPending.substr(0, eol);
      FPending.erase(0, eol + 1);
      return true;
    }
    // Worked out anew on each pass, so interrupted waits and partial reads do not extend the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{FStdout, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = ::read(FStdout, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    FPending.append(buf, static_cast<std::size_t>(got));
  }
  return false;
}

// With WNOHANG, waitpid returns 0 while the child runs and its id once it has ended. An ended
// child can be collected only once, so its status is saved and FPid cleared.
bool ChildProcess::Running() {
  if (FPid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(FPid, &status, WNOHANG);
  if (r == FPid) {
    FStatus = status;
    FPid = -1;
    return false;
  }
  return r == 0;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  // Closed before any signal, so a child that waits on its input sees end of file.
  CloseFds();
  if (FPid <= 0) return;
  // Kept separately because Running sets FPid to -1 once the child is collected, while the group
  // kill at the end still needs the number.
  pid_t pid = FPid;
  ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  bool exited = false;
  while (std::chrono::steady_clock::now() < until) {
    if (!Running()) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    ::kill(FOwnGroup ? -pid : pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    FStatus = status;
    FPid = -1;
  }
  // Helpers the child forked into its own group must not outlive it.
  if (FOwnGroup) ::kill(-pid, SIGKILL);
}

void ChildProcess::CloseStdin() {
  if (FStdin >= 0) ::close(FStdin);
  FStdin = -1;
}

void ChildProcess::CloseFds() {
  if (FStdin >= 0) ::close(FStdin);
  if (FStdout >= 0) ::close(FStdout);
  FStdin = FStdout = -1;
}

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Added last, so a match in PATH wins.
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

}  // namespace zentrelix::test
