// A writer killed at random moments (SIGKILL: no handler runs, nothing is
// flushed) leaves every result file, results.json and the settings file
// either as they were before its last write or as that write meant them:
// never empty, never cut.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "files/resultfiles.h"
#include "files/settings.h"
#include "killsave.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

using zentrelix::test::ReadFile;
using zentrelix::test::TempDir;

constexpr int kKills = 200;

// Starts the writer on folder; returns its process id and the read end of
// its standard output.
pid_t StartWriter(const std::string& folder, int* output) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::string program = ZENTRELIX_KILLWRITER_PATH;
  std::string argument = folder;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return -1;
  }
  *output = pipeFds[0];
  return pid;
}

// The files a writer may leave half made: its new files, not yet renamed.
int RemoveNewFiles(const std::string& folder) {
  int removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".new") {
      std::filesystem::remove(entry.path());
      ++removed;
    }
  }
  return removed;
}

TEST(KillSaveTest, AKilledWriterLeavesEveryFileOldOrNewAndWhole) {
  TempDir dir;
  const std::string folder = dir.Folder();
  const std::string settingsPath = files::SettingsPath(folder);
  const GoodLists lists[] = {killsave::Lists(0), killsave::Lists(1)};
  const std::string json[] = {killsave::Json(0), killsave::Json(1)};
  files::SaveResultFiles(folder, CheckMode::ALL, lists[0]);
  files::WriteWholeFile(folder + "results.json", json[0], files::FileAccess::Usual);
  files::WriteWholeFile(settingsPath, killsave::Settings(0, 0, 0), files::FileAccess::Usual);

  struct ResultText {
    std::string name;
    std::string versions[2];
  };
  std::vector<ResultText> resultTexts;
  for (const ProxyKind file : {ProxyKind::HTTP, ProxyKind::SOCKS4, ProxyKind::SOCKS5}) {
    resultTexts.push_back({std::string(files::ResultFileName(file)),
                           {JoinLines(lists[0].List(file)), JoinLines(lists[1].List(file))}});
  }
  std::vector<std::string> settingsVersions;
  for (int i = 0; i < 8; ++i)
    settingsVersions.push_back(killsave::Settings(i & 1, (i >> 1) & 1, (i >> 2) & 1));
  const auto isOneOf = [](const std::string& text, const std::vector<std::string>& versions) {
    for (const std::string& version : versions) {
      if (text == version) return true;
    }
    return false;
  };

  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  int cutMidWrite = 0;
  int versionsSeen[2] = {0, 0};
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int output = -1;
    const pid_t pid = StartWriter(folder, &output);
    ASSERT_GT(pid, 0);
    // Once it runs, a random moment within its first rounds.
    char started = 0;
    const ssize_t got = ::read(output, &started, 1);
    ::close(output);
    ASSERT_EQ(got, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    for (const ResultText& expected : resultTexts) {
      const std::string text = ReadFile(folder + expected.name);
      ASSERT_TRUE(text == expected.versions[0] || text == expected.versions[1])
          << expected.name << " holds " << text.size() << " bytes";
      ++versionsSeen[text == expected.versions[1] ? 1 : 0];
    }
    const std::string results = ReadFile(folder + "results.json");
    ASSERT_TRUE(results == json[0] || results == json[1])
        << "results.json holds " << results.size() << " bytes";
    const std::string settings = ReadFile(settingsPath);
    ASSERT_TRUE(isOneOf(settings, settingsVersions))
        << "the settings file holds " << settings.size() << " bytes";
    if (RemoveNewFiles(folder) > 0) ++cutMidWrite;
  }
  // The kills fell inside writes, and between them: the test saw what it
  // is about.
  EXPECT_GT(cutMidWrite, 0);
  EXPECT_GT(versionsSeen[0], 0);
  EXPECT_GT(versionsSeen[1], 0);
  std::printf("%d of %d kills cut a write short\n", cutMidWrite, kKills);
}

}  // namespace
