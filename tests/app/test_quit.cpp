// The window ended by a signal a moment after its run found a good proxy:
// the fetches still waiting are cut, the result files hold what was found,
// the settings are written, and the program ends by itself.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <string>

#include "apptest.h"
#include "support/childprocess.h"
#include "support/lab.h"
#include "support/wait.h"

namespace {

using apptest::TempFolder;
using zentrelix::test::ChildOptions;
using zentrelix::test::ChildProcess;
using zentrelix::test::Lab;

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
    ChildProcess child;
    ChildOptions options;
    options.stdoutPipe = true;
    options.stderrFile = folder.File("stderr");
    child.Start({ZENTRELIX_QUITCHILD_PATH, folder.Folder(), lines}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool found = false;
    for (std::string line; !found && child.ReadLine(line, deadline);) found = line == "good";
    ASSERT_TRUE(found) << "the run found no good proxy: " << folder.Read("stderr");
    ASSERT_EQ(::kill(child.Pid(), signal), 0);
    // Well before the silent proxy's minute: the fetch is cut.
    ASSERT_TRUE(zentrelix::test::WaitUntil([&] { return !child.Running(); }));
    EXPECT_TRUE(WIFEXITED(child.ExitStatus())) << folder.Read("stderr");
    EXPECT_EQ(WEXITSTATUS(child.ExitStatus()), 0) << folder.Read("stderr");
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
