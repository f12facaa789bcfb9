// The window ended by a signal a moment after its run found a good proxy:
// the fetches still waiting are cut, the result files hold what was found,
// the settings are written, and the program ends by itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "apptest.h"
#include "support/lab.h"

extern char** environ;

namespace {

using apptest::TempFolder;
using zentrelix::test::Lab;

// Reads the child's output until a line "good" or the time is up.
bool WaitForGood(int fd, std::chrono::seconds limit) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find("good\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Waits for the child's end; its status, or -1 when it had to be killed.
int WaitForEnd(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(QuitTest, ASignalClosesTheWindowAsACloseDoes) {
  Lab lab({.socks5 = 1, .silent = 1});
  const std::string good = lab.Endpoint("socks5").HostPort();
  // The silent proxy keeps the run going, its fetch waiting a minute.
  const std::string lines = good + "\n" + lab.Endpoint("silent").HostPort();
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    TempFolder folder;
    folder.Write("ztsettings.ini",
                 "[setup]\r\nthreads=2\r\ntimeout=60000\r\n[check]\r\ncite_url=" + lab.SiteUrl() +
                     "\r\ncite_url_data=" + lab.Marker() + "\r\n");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = ZENTRELIX_QUITCHILD_PATH;
    std::string folderArg = folder.Folder();
    std::string linesArg = lines;
    char* argv[] = {program.data(), folderArg.data(), linesArg.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    const bool found = WaitForGood(out[0], std::chrono::seconds(60));
    ::close(out[0]);
    if (!found) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the run found no good proxy";
    }
    ASSERT_EQ(::kill(pid, signal), 0);
    // Well before the silent proxy's minute: the fetch is cut.
    EXPECT_EQ(WaitForEnd(pid, std::chrono::seconds(30)), 0);
    EXPECT_EQ(folder.Read("socks5.txt"), good + "\r\n");
    EXPECT_FALSE(folder.Exists("http.txt")) << "only the selected mode's files";
    const std::string settings = folder.Read("ztsettings.ini");
    // The mode was written at its click; the number boxes by the close,
    // which adds the attempts the file did not have.
    EXPECT_EQ(settings,
              "[setup]\r\nthreads=2\r\ntimeout=60000\r\nch_type=3\r\nerror=1\r\n[check]\r\n"
              "cite_url=" +
                  lab.SiteUrl() + "\r\ncite_url_data=" + lab.Marker() + "\r\n");
  }
}

}  // namespace
