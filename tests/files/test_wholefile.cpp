#include "files/wholefile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "files/errors.h"
#include "files/resultfiles.h"
#include "files/settings.h"
#include "support/tempdir.h"

namespace files {
namespace {

using zentrelix::test::ReadFile;
using zentrelix::test::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The names in a folder other than the ones a test made itself: a write
// must leave no file of its own behind.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the process's umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t mask) : FOld(::umask(mask)) {}
  ~Umask() { ::umask(FOld); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t FOld;
};

TEST(WholeFileTest, TheModeOfANewFileAndOfAnOldOne) {
  const Umask mask(022);
  struct Case {
    const char* name;
    int oldMode;  // -1: no old file
    FileAccess access;
    mode_t expected;
  };
  const Case cases[] = {
      {"NewUsual", -1, FileAccess::Usual, 0644},
      {"NewOwnerOnly", -1, FileAccess::OwnerOnly, 0600},
      {"OldModeKept", 0640, FileAccess::Usual, 0640},
      {"OldOwnerOnlyStaysSo", 0600, FileAccess::Usual, 0600},
      {"OldWideModeNarrowed", 0664, FileAccess::OwnerOnly, 0600},
      {"OldExecutableBitKept", 0750, FileAccess::OwnerOnly, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("f.txt");
    if (c.oldMode >= 0) {
      dir.Write("f.txt", "old");
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.oldMode)), 0);
    }
    ASSERT_EQ(ReplaceFileContent(path, "new", c.access), 0);
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), c.expected);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"f.txt"});
  }
}

TEST(WholeFileTest, ALinkStaysALinkAndItsFileGetsTheBytes) {
  TempDir dir;
  const std::string real = dir.Write("real.txt", "old");
  const std::string link = dir.File("link.txt");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(ReplaceFileContent(link, "new", FileAccess::Usual), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "new");
}

// A disk that fills up in the middle of a save: the limit on a file's size
// refuses bytes beyond it, as a full disk does.
TEST(WholeFileTest, AWriteCutShortLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string old(3000, 'o');
  const std::string path = dir.Write("socks5.txt", old);
  const std::vector<std::string> lines(1000, "1.2.3.4:1080");

  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit savedLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  struct rlimit small = savedLimit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    WriteResultFile(path, lines);
  } catch (const FileError& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &savedLimit);
  ::sigaction(SIGXFSZ, &saved, nullptr);

  EXPECT_EQ(message, "Cannot create file \"" + path + "\". File too large");
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"socks5.txt"});
}

TEST(WholeFileTest, CredentialsInAProxyLine) {
  struct Case {
    const char* line;
    bool credentials;
  };
  const Case cases[] = {
      {"1.2.3.4:1080", false},
      {" 1.2.3.4 :8080", false},
      {"[2001:db8::1]:1080", false},
      {"socks5://1.2.3.4:1080", false},
      {"bob:s3cret@1.2.3.4:1080", true},
      {"bob@1.2.3.4:1080", true},
      {"1.2.3.4:1080:bob:s3cret", true},
      {"[2001:db8::1]:1080:bob:s3cret", true},
      {"socks5://bob:s%40cret@1.2.3.4:1080", true},
      {"http://bob:pw@[::1]:3128/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyLineHoldsCredentials(c.line), c.credentials) << c.line;
  }
}

TEST(WholeFileTest, CredentialsInAnAddress) {
  struct Case {
    const char* text;
    bool credentials;
  };
  const Case cases[] = {
      {"[check]\r\njudge_url=http://judge.example/echo\r\n", false},
      {"cite_url=http://example.com/a@b\r\n", false},
      {"cite_url=http://example.com/?who=me@host\r\n", false},
      {"judge_url=https://user:pw@judge.example/\r\n", true},
      {"judge_url=http://user@judge.example\r\n", true},
      {"x=1\r\ncite_url=http://example.com/\r\njudge_url=http://u:p@127.0.0.1:8080/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextHoldsUrlCredentials(c.text), c.credentials) << c.text;
  }
}

TEST(WholeFileTest, ResultFilesWithCredentialsAreTheOwnersAlone) {
  const Umask mask(022);
  TempDir dir;
  GoodLists lists;
  lists.GoodHttp = {"1.1.1.1:8080"};
  lists.GoodSocks5 = {"5.5.5.5:1080", "bob:pw@6.6.6.6:1080"};
  SaveResultFiles(dir.Folder(), CheckMode::ALL, lists);
  EXPECT_EQ(ModeOf(dir.File("http.txt")), 0644u);
  EXPECT_EQ(ModeOf(dir.File("socks4.txt")), 0644u);
  EXPECT_EQ(ModeOf(dir.File("socks5.txt")), 0600u);
  // A later save without the credential keeps the file as it was made.
  lists.GoodSocks5 = {"5.5.5.5:1080"};
  SaveResultFiles(dir.Folder(), CheckMode::ALL, lists);
  EXPECT_EQ(ModeOf(dir.File("socks5.txt")), 0600u);
  EXPECT_EQ(ReadFile(dir.File("socks5.txt")), "5.5.5.5:1080\r\n");
}

TEST(WholeFileTest, ASettingsFileWithALoginInAnAddressStaysTheOwnersAlone) {
  const Umask mask(022);
  TempDir dir;
  const std::string plain = dir.Write("plain.ini", "[check]\r\ncite_url=http://example.com/\r\n");
  const std::string secret =
      dir.Write("secret.ini", "[check]\r\njudge_url=https://user:pw@judge.example/\r\n");
  for (const std::string& path : {plain, secret}) ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  SaveSetup(plain, "10", "1000", "1");
  SaveSetup(secret, "10", "1000", "1");
  EXPECT_EQ(ModeOf(plain), 0644u);
  EXPECT_EQ(ModeOf(secret), 0600u);
  SaveCheckMode(secret, CheckMode::SOCKS5);
  EXPECT_EQ(ModeOf(secret), 0600u);
  EXPECT_EQ(ReadFile(secret),
            "[check]\r\njudge_url=https://user:pw@judge.example/\r\n[setup]\r\nthreads=10\r\n"
            "timeout=1000\r\nerror=1\r\nch_type=3\r\n");
}

// Files and links made by another user are made here by root and given
// away; a process without that right can't play the other user.
constexpr uid_t kOtherUser = 4242;
constexpr gid_t kOtherGroup = 4242;

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files that belong to another user"

// A folder as /tmp is: sticky and writable by every user.
std::unique_ptr<TempDir> SharedFolder() {
  auto dir = std::make_unique<TempDir>();
  EXPECT_EQ(::chmod(dir->Path().c_str(), 01777), 0);
  return dir;
}

struct stat LinkInfo(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(WholeFileTest, AReplacedFileBelongsToItsWriterNeverToTheOldOwner) {
  SKIP_UNLESS_ROOT();
  const Umask mask(022);
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t oldMode;
    std::vector<std::string> lines;
    mode_t expected;
  };
  const Case cases[] = {
      // The planted file's wide mode is not handed on either: that user
      // could otherwise still write the writer's file.
      {"SharedFolderPasswords", 01777, 0666, {"bob:pw@1.2.3.4:1080"}, 0600},
      {"SharedFolderPlain", 01777, 0666, {"1.2.3.4:1080"}, 0644},
      {"OwnFolder", 0755, 0640, {"1.2.3.4:1080"}, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.folderMode), 0);
    const std::string path = dir.Write("http.txt", "planted");
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.oldMode), 0);
    WriteResultFile(path, c.lines);
    const struct stat st = LinkInfo(path);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(ReadFile(path), c.lines.front() + "\r\n");
  }
}

TEST(WholeFileTest, ALinkIsFollowedOnlyWhereTheKernelWouldFollowIt) {
  SKIP_UNLESS_ROOT();
  const uid_t self = ::geteuid();
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
  };
  const Case cases[] = {
      {"OtherUsersLinkInSharedFolder", 01777, self, kOtherUser, false},
      {"OwnLinkInSharedFolder", 01777, self, self, true},
      {"FolderOwnersLinkInSharedFolder", 01777, kOtherUser, kOtherUser, true},
      {"OtherUsersLinkInStickyFolderOnlyOwnerWrites", 01755, self, kOtherUser, true},
      {"OtherUsersLinkInWorldWritableFolderWithoutStickyBit", 0777, self, kOtherUser, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    const std::string victim = own.Write("roots.txt", "root's own");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.folderMode), 0);
    ASSERT_EQ(::chown(dir.Path().c_str(), c.folderOwner, static_cast<gid_t>(-1)), 0);
    const std::string link = dir.File("socks5.txt");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
    const int error = ReplaceFileContent(link, "5.5.5.5:1080\r\n", FileAccess::Usual);
    EXPECT_TRUE(S_ISLNK(LinkInfo(link).st_mode));
    EXPECT_EQ(Names(dir), std::vector<std::string>{"socks5.txt"});
    if (c.followed) {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(ReadFile(victim), "5.5.5.5:1080\r\n");
    } else {
      EXPECT_EQ(error, kUnsafeLink);
      EXPECT_EQ(ReadFile(victim), "root's own");
    }
  }
}

TEST(WholeFileTest, EveryWriterRefusesAPlantedLinkWithThePathAndTheReason) {
  SKIP_UNLESS_ROOT();
  TempDir own;
  const std::string victim = own.Write("roots.txt", "root's own");
  const auto dir = SharedFolder();
  // A link of the writer's own that leads on to a planted one is refused
  // at the planted one.
  const std::string planted = dir->File("planted");
  ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(::lchown(planted.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::symlink("planted", dir->File("settings.ini").c_str()), 0);
  for (const char* name : {"socks5.txt", "sources.txt"}) {
    const std::string link = dir->File(name);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
  }
  const auto expectRefusal = [&](const std::string& path, const auto& write,
                                 const std::string& message) {
    SCOPED_TRACE(path);
    try {
      write();
      ADD_FAILURE() << "written";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(ReadFile(victim), "root's own");
  };
  const std::string reason = ReplaceErrorText(kUnsafeLink);
  EXPECT_NE(reason.find("not followed"), std::string::npos) << reason;
  expectRefusal(
      dir->File("socks5.txt"), [&] { WriteResultFile(dir->File("socks5.txt"), {"5.5.5.5:1080"}); },
      CannotCreateMessage(dir->File("socks5.txt"), reason));
  expectRefusal(
      dir->File("sources.txt"),
      [&] { WriteWholeFile(dir->File("sources.txt"), "1.1.1.1:80\r\n", FileAccess::Usual); },
      CannotCreateMessage(dir->File("sources.txt"), reason));
  expectRefusal(
      dir->File("settings.ini"), [&] { SaveSetup(dir->File("settings.ini"), "10", "1000", "1"); },
      UnableToWriteMessage(dir->File("settings.ini")));
}

}  // namespace
}  // namespace files
