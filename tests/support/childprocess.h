// A child process for the tests: started with fork/exec, stopped by its
// process id (SIGTERM, then SIGKILL after a bounded wait) when the object
// goes. Its stdin can be a pipe whose closing tells the child to end, so a
// crashed test leaves no lab behind; the child also receives SIGTERM when
// the thread that started it dies (a server that changes its credentials,
// as dante does, loses that request; the test runner's own timeout still
// ends the whole tree). Start children from the thread that outlives them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zentrelix::test {

struct ChildOptions {
  bool stdinPipe = false;   // give the child a pipe as stdin, kept by us
  bool stdoutPipe = false;  // capture the child's stdout through a pipe
  std::string stderrFile;   // append stderr (and stdout unless piped) here; empty: /dev/null
  std::string workDir;      // chdir before exec; empty: inherit
  bool ownGroup = false;    // own process group, so helpers it forks are stopped with it
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;

  // Throws std::runtime_error when the program cannot be started.
  void Start(const std::vector<std::string>& argv, const ChildOptions& options = {});

  // Reads one line from the child's stdout pipe within the time left until
  // the deadline; false on timeout, end of output or no pipe.
  bool ReadLine(std::string& line, std::chrono::steady_clock::time_point deadline);

  // Closes our end of the child's stdin pipe (its EOF).
  void CloseStdin();

  // True while the child has not exited (reaps it when it has).
  bool Running();
  int ExitStatus() const { return FStatus; }
  pid_t Pid() const { return FPid; }

  // SIGTERM, wait up to `grace`, then SIGKILL and reap.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  void CloseFds();

  pid_t FPid = -1;
  int FStatus = -1;
  bool FOwnGroup = false;
  int FStdin = -1;
  int FStdout = -1;
  std::string FPending;
};

// Locates an installed program by name in PATH and the sbin folders, where
// Debian puts daemons; empty when absent.
std::string FindProgram(const std::string& name);

}  // namespace zentrelix::test
