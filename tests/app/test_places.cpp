// Where the window keeps its files, its icon, and what the program answers
// before it opens a window.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QIcon>
#include <chrono>
#include <optional>
#include <thread>

#include "app/startup.h"
#include "apptest.h"
#include "common/version.h"
#include "files/filelocations.h"
#include "support/scopedvariable.h"

extern char** environ;

namespace {

using apptest::FakeDialogs;
using apptest::TempFolder;

using zentrelix::test::ScopedVariable;

// Every file (not folder) below path, relative to it.
std::vector<std::string> FilesBelow(const std::string& path) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (!entry.is_directory()) {
      found.push_back(std::filesystem::relative(entry.path(), path).string());
    }
  }
  return found;
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The program started as the operator starts it: a window on the files of
// PrepareFiles, with the user's XDG folders pointing into the test's folder.
class PlacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config.emplace("XDG_CONFIG_HOME", Root.File("home/config"));
    Data.emplace("XDG_DATA_HOME", Root.File("home/data"));
  }
  void TearDown() override { Form.reset(); }

  void Open(const std::string& programFolder, const std::string& installedPrefix) {
    Form.reset();
    Places = PrepareFiles(programFolder, files::ProcessEnvironment(), installedPrefix);
    Form = std::make_unique<TForm1>(Places, Boxes);
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  }
  template <typename W>
  W* Find(const char* name) const {
    W* widget = Form->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << "no control named " << name;
    return widget;
  }
  void ClickMode(const char* name) {
    QRadioButton* button = Find<QRadioButton>(name);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(7, button->height() / 2));
  }

  TempFolder Root;
  std::optional<ScopedVariable> Config;
  std::optional<ScopedVariable> Data;
  FakeDialogs Boxes;
  files::FileLocations Places;
  std::unique_ptr<TForm1> Form;
};

TEST_F(PlacesTest, AProgramOutsideUsrKeepsItsFilesBesideItself) {
  std::filesystem::create_directories(Root.File("portable"));
  const std::string program = Root.File("portable") + "/";
  Open(program, Root.File("usr"));
  EXPECT_FALSE(Places.installed);
  EXPECT_EQ(Form->SettingsPath(), program + "ztsettings.ini");
  EXPECT_TRUE(Contains(Root.Read("portable/ztsettings.ini"), "cite_url=http://example.com/"))
      << "the default settings file is placed beside the program";

  ClickMode("rHTTP");
  QTest::mouseClick(Find<QPushButton>("Button3"), Qt::LeftButton);
  EXPECT_EQ(Boxes.Messages(), std::vector<QString>{QStringLiteral("OK! Saved")});
  ASSERT_TRUE(Form->close());
  EXPECT_TRUE(Root.Exists("portable/http.txt"));
  const std::string settings = Root.Read("portable/ztsettings.ini");
  EXPECT_TRUE(Contains(settings, "ch_type=1")) << settings;
  EXPECT_TRUE(Contains(settings, "threads=10")) << settings;
  EXPECT_FALSE(Root.Exists("home")) << "the user's folders are not touched";
  EXPECT_TRUE(Boxes.Errors().empty());
}

TEST_F(PlacesTest, AnInstalledProgramKeepsItsFilesInTheUsersFolders) {
  // A read-only tree standing in for /usr. Root can still write there, so
  // the test looks at what is there afterwards, not at write failures.
  std::filesystem::create_directories(Root.File("usr/bin"));
  Root.Write("usr/share/doc/zentrelix/README.md", "# installed\n");
  ::chmod(Root.File("usr/bin").c_str(), 0555);
  ::chmod(Root.File("usr").c_str(), 0555);
  const std::string program = Root.File("usr/bin") + "/";
  const std::string settingsPath = Root.File("home/config/zentrelix/ztsettings.ini");

  Open(program, Root.File("usr"));
  EXPECT_TRUE(Places.installed);
  EXPECT_EQ(Form->ProgramFolder(), program);
  EXPECT_EQ(Form->SettingsPath(), settingsPath);
  EXPECT_EQ(Form->ResultFolder(), Root.File("home/data/zentrelix") + "/");
  // The default settings file of a first start is placed in the user's folder.
  EXPECT_TRUE(
      Contains(Root.Read("home/config/zentrelix/ztsettings.ini"), "cite_url_data=Example Domain"));
  EXPECT_EQ(Form->TestUrl(), "http://example.com/");
  struct stat info {};
  ASSERT_EQ(::stat(Root.File("home/config/zentrelix").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(Root.Exists("home/data")) << "the data folder waits for the first save";

  ClickMode("rSOCKS5");
  EXPECT_TRUE(Contains(Root.Read("home/config/zentrelix/ztsettings.ini"), "ch_type=3"));
  QTest::mouseClick(Find<QPushButton>("Button3"), Qt::LeftButton);
  EXPECT_EQ(Boxes.Messages(), std::vector<QString>{QStringLiteral("OK! Saved")});
  EXPECT_TRUE(Root.Exists("home/data/zentrelix/socks5.txt"));
  Find<QLineEdit>("Edit1")->setText(QStringLiteral("42"));
  ASSERT_TRUE(Form->close());
  EXPECT_TRUE(Contains(Root.Read("home/config/zentrelix/ztsettings.ini"), "threads=42"));
  EXPECT_TRUE(Boxes.Errors().empty());

  // The link still finds the installed README beside the tree.
  QLabel* link = Find<QLabel>("Label7");
  QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().topRight() + QPoint(-3, 6));
  ASSERT_EQ(Boxes.Opened().size(), 1u);
  EXPECT_TRUE(Boxes.Opened()[0].toLocalFile().endsWith(
      QStringLiteral("/usr/share/doc/zentrelix/README.md")));

  // The next start reads what the last one wrote.
  Open(program, Root.File("usr"));
  EXPECT_TRUE(Find<QRadioButton>("rSOCKS5")->isChecked());
  EXPECT_EQ(Find<QLineEdit>("Edit1")->text(), QStringLiteral("42"));
  ASSERT_TRUE(Form->close());

  ::chmod(Root.File("usr").c_str(), 0755);
  ::chmod(Root.File("usr/bin").c_str(), 0755);
  EXPECT_EQ(FilesBelow(Root.File("usr")), std::vector<std::string>{"share/doc/zentrelix/README.md"})
      << "nothing is written into the installed tree";
}

TEST_F(PlacesTest, WithoutXdgVariablesTheFilesGoBelowHome) {
  Config.reset();
  Data.reset();
  ScopedVariable config("XDG_CONFIG_HOME", std::nullopt);
  ScopedVariable data("XDG_DATA_HOME", std::nullopt);
  ScopedVariable home("HOME", Root.File("ann"));
  std::filesystem::create_directories(Root.File("usr/local/bin"));
  Open(Root.File("usr/local/bin") + "/", Root.File("usr"));
  EXPECT_TRUE(Root.Exists("ann/.config/zentrelix/ztsettings.ini"));
  EXPECT_EQ(Form->ResultFolder(), Root.File("ann/.local/share/zentrelix") + "/");
  QTest::mouseClick(Find<QPushButton>("Button3"), Qt::LeftButton);
  for (const char* name : {"http.txt", "socks4.txt", "socks5.txt"}) {
    EXPECT_TRUE(Root.Exists(std::string("ann/.local/share/zentrelix/") + name)) << name;
  }
  ASSERT_TRUE(Form->close());
}

TEST_F(PlacesTest, AResultFolderThatCannotBeMadeIsReportedBySave) {
  // A file where the data folder should be: the save fails for every user.
  std::filesystem::create_directories(Root.File("usr/bin"));
  Root.Write("home/data", "not a folder");
  Open(Root.File("usr/bin") + "/", Root.File("usr"));
  QTest::mouseClick(Find<QPushButton>("Button3"), Qt::LeftButton);
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_TRUE(Boxes.Errors()[0].startsWith(QStringLiteral("Cannot create file \"") +
                                           QString::fromStdString(Root.File("home/data"))))
      << Boxes.Errors()[0].toStdString();
  EXPECT_TRUE(Boxes.Messages().empty()) << "no \"OK! Saved\" after a failure";
  ASSERT_TRUE(Form->close());
}

TEST(ProgramIcon, IsTheWindowsIconInEverySize) {
  const QIcon icon = ProgramIcon();
  ASSERT_FALSE(icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  for (const int size : {16, 32, 48, 256}) {
    EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    EXPECT_EQ(icon.pixmap(size).size(), QSize(size, size)) << size;
  }
  TempFolder folder;
  FakeDialogs boxes;
  TForm1 form(folder.Folder(), boxes);
  EXPECT_FALSE(form.windowIcon().isNull());
  EXPECT_EQ(form.windowIcon().availableSizes(), sizes);
}

struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs the window's program with only PATH in its environment: no display
// of any kind.
ProgramRun RunWithoutDisplay(const std::vector<std::string>& args) {
  TempFolder folder;
  const std::string outPath = folder.File("stdout");
  std::vector<std::string> argvText = {ZENTRELIX_WINDOW_PATH};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  // A program that waited for a display would never end: bounded.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = folder.Read("stdout");
  return run;
}

TEST(CommandLine, VersionAndHelpAreAnsweredWithoutADisplay) {
  const ProgramRun version = RunWithoutDisplay({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("zentrelix ") + kZentrelixVersion + "\n");

  const ProgramRun help = RunWithoutDisplay({"-platform", "xcb", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(Contains(help.out, "usage: zentrelix")) << help.out;
  EXPECT_TRUE(Contains(help.out, "--version")) << help.out;
}

TEST(CommandLine, OtherArgumentsAreLeftToTheToolkit) {
  const char* const plain[] = {"zentrelix", "-platform", "offscreen", "list.txt"};
  EXPECT_FALSE(AnswerInfoArguments(4, plain, stdout));
  const char* const afterEnd[] = {"zentrelix", "--", "--version"};
  EXPECT_FALSE(AnswerInfoArguments(3, afterEnd, stdout));
}

}  // namespace
