/*
 * Checks how lists of good proxies end up in http.txt, socks4.txt and socks5.txt. SaveResultFiles
 * takes a folder, a check mode that picks the files and their order, and either ready lists or a
 * callback asked for one list per file. WriteResultFile is called directly where a single file's
 * bytes matter. The tests work in temporary folders and compare whole contents, and the failure
 * tests expect a FileError whose text holds the path and the system's reason.
 */
#include "files/resultfiles.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/errors.h"
#include "support/rowname.h"
#include "support/tempdir.h"

namespace files {
namespace {

using ::zentrelix::test::ReadFile;
using ::zentrelix::test::RowName;
using ::zentrelix::test::TempDir;

// The addresses differ between the three lists, so a list written to the wrong file shows up in
// the byte comparisons.
const GoodLists kLists{{"1.1.1.1:8080"}, {"2.2.2.2:1080", "2.2.2.3:1080"}, {"5.5.5.5:1080"}};

struct ModeRow {
  std::string name;
  CheckMode mode;
  std::vector<std::string> written;  // in order
};

class SaveModeTest : public ::testing::TestWithParam<ModeRow> {};

TEST_P(SaveModeTest, WritesTheFilesOfTheMode) {
  TempDir dir;
  SaveResultFiles(dir.Folder(), GetParam().mode, kLists);
  // This fixed order also orders `present`, so the existence check proves which files were written
  // but not when. The order is compared separately through ResultFilesForMode.
  const std::vector<std::string> all{"http.txt", "socks4.txt", "socks5.txt"};
  std::vector<std::string> present;
  for (const std::string& name : all) {
    if (std::filesystem::exists(dir.File(name))) present.push_back(name);
  }
  EXPECT_EQ(present, GetParam().written);
  std::vector<std::string> order;
  for (ProxyKind file : ResultFilesForMode(GetParam().mode)) {
    order.emplace_back(ResultFileName(file));
  }
  EXPECT_EQ(order, GetParam().written);
}

// The two cast values match no named mode. They select an empty set of files, so the save creates
// none of the three and raises no error.
INSTANTIATE_TEST_SUITE_P(
    Modes, SaveModeTest,
    ::testing::Values(ModeRow{"All", CheckMode::ALL, {"http.txt", "socks4.txt", "socks5.txt"}},
                      ModeRow{"Http", CheckMode::HTTP, {"http.txt"}},
                      ModeRow{"Socks4", CheckMode::SOCKS4, {"socks4.txt"}},
                      ModeRow{"Socks5", CheckMode::SOCKS5, {"socks5.txt"}},
                      ModeRow{"Socks4Or5", CheckMode::SOCKS45, {"socks4.txt", "socks5.txt"}},
                      ModeRow{"UnknownTag", static_cast<CheckMode>(5), {}},
                      ModeRow{"NegativeTag", static_cast<CheckMode>(-1), {}}),
    RowName<ModeRow>);

TEST(ResultFilesTest, EachFileHoldsItsListAsCrLfLines) {
  TempDir dir;
  SaveResultFiles(dir.Folder(), CheckMode::ALL, kLists);
  // The last line ends in CR LF too: 12 characters of address make a file of 14 bytes.
  EXPECT_EQ(ReadFile(dir.File("http.txt")), "1.1.1.1:8080\r\n");
  EXPECT_EQ(ReadFile(dir.File("socks4.txt")), "2.2.2.2:1080\r\n2.2.2.3:1080\r\n");
  EXPECT_EQ(ReadFile(dir.File("socks5.txt")), "5.5.5.5:1080\r\n");
}

TEST(ResultFilesTest, BeforeAnyRunAllGivesThreeEmptyFiles) {
  TempDir dir;
  SaveResultFiles(dir.Folder(), CheckMode::ALL, GoodLists{});
  for (const char* name : {"http.txt", "socks4.txt", "socks5.txt"}) {
    // An empty list still creates its file, with zero bytes rather than a lone line end. The
    // assertion comes first because file_size throws for a missing file.
    ASSERT_TRUE(std::filesystem::exists(dir.File(name))) << name;
    EXPECT_EQ(std::filesystem::file_size(dir.File(name)), 0u) << name;
  }
}

TEST(ResultFilesTest, LinesAreWrittenUntrimmedInListOrderWithRepeats) {
  TempDir dir;
  const std::string path = dir.File("http.txt");
  // The leading blank, the trailing tab, the repeated entry and the two-byte UTF-8 letter must all
  // reach the file unchanged.
  WriteResultFile(path, {" 1.2.3.4:80", "9.9.9.9:1", " 1.2.3.4:80", "h\xC3\xB4te:8080\t"});
  EXPECT_EQ(ReadFile(path), " 1.2.3.4:80\r\n9.9.9.9:1\r\n 1.2.3.4:80\r\nh\xC3\xB4te:8080\t\r\n");
}

TEST(ResultFilesTest, OverwritesFromTheStart) {
  TempDir dir;
  // The old text is longer than the 11 new bytes, so its tail would remain if the file were not
  // truncated.
  const std::string path = dir.Write("socks5.txt", "a much longer old content\r\nof two lines\r\n");
  WriteResultFile(path, {"1.1.1.1:1"});
  EXPECT_EQ(ReadFile(path), "1.1.1.1:1\r\n");
}

TEST(ResultFilesTest, Socks4Or5LeavesHttpAlone) {
  TempDir dir;
  dir.Write("http.txt", "old http\r\n");
  SaveResultFiles(dir.Folder(), CheckMode::SOCKS45, kLists);
  EXPECT_EQ(ReadFile(dir.File("http.txt")), "old http\r\n");
  EXPECT_EQ(ReadFile(dir.File("socks5.txt")), "5.5.5.5:1080\r\n");
}

TEST(ResultFilesTest, EachListIsTakenJustBeforeItsFileIsWritten) {
  TempDir dir;
  std::vector<std::string> seen;
  SaveResultFiles(dir.Folder(), CheckMode::ALL, [&](ProxyKind file) {
    // The files before this one are written already, the ones after not yet.
    std::string state(ResultFileName(file));
    for (const char* name : {"http.txt", "socks4.txt", "socks5.txt"}) {
      state += std::filesystem::exists(dir.File(name)) ? " +" : " -";
    }
    seen.push_back(state);
    // Returning the file's own name as its list lets the content check below prove that the
    // callback's result went into the file it was asked for.
    return std::vector<std::string>{std::string(ResultFileName(file))};
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"http.txt - - -", "socks4.txt + - -", "socks5.txt + + -"}));
  EXPECT_EQ(ReadFile(dir.File("socks4.txt")), "socks4.txt\r\n");
}

TEST(ResultFilesTest, AFileThatCannotBeCreatedStopsTheSave) {
  TempDir dir;
  // A directory of that name makes the open fail even for root, which file permissions would not
  // do.
  std::filesystem::create_directory(dir.File("socks4.txt"));
  dir.Write("socks5.txt", "kept\r\n");
  try {
    SaveResultFiles(dir.Folder(), CheckMode::ALL, kLists);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + dir.File("socks4.txt") + "\". Is a directory");
  }
  // The save is not undone on failure: http.txt came before the error and keeps its new line,
  // while socks5.txt comes after it and keeps its old content.
  EXPECT_EQ(ReadFile(dir.File("http.txt")), "1.1.1.1:8080\r\n");
  EXPECT_EQ(ReadFile(dir.File("socks5.txt")), "kept\r\n");
}

TEST(ResultFilesTest, AFolderThatIsAFileIsReportedWithTheFullPath) {
  TempDir dir;
  const std::string plain = dir.Write("plain", "x");
  try {
    // The folder is passed with its trailing slash, and the path in the message is that folder
    // followed directly by the file name.
    SaveResultFiles(plain + "/", CheckMode::HTTP, kLists);
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + plain + "/http.txt\". Not a directory");
  }
}

TEST(ResultFilesTest, AWriteThatFailsIsNotReportedAsSaved) {
  // /dev/full accepts the open and refuses every byte.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  try {
    // Small writes are usually buffered, so the refusal may surface only at the flush or close. An
    // error at that point has to reach the caller as well.
    WriteResultFile("/dev/full", {"1.1.1.1:1"});
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file \"/dev/full\". No space left on device");
  }
}

}  // namespace
}  // namespace files
