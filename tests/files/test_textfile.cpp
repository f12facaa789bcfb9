#include "files/textfile.h"

#include <string>

#include <gtest/gtest.h>

#include "files/errors.h"
#include "support/rowname.h"
#include "support/tempdir.h"

namespace files {
namespace {

using ::zentrelix::test::RowName;
using ::zentrelix::test::TempDir;

// Byte strings with NULs inside need their length spelled out.
std::string Bytes(const char* data, std::size_t size) { return std::string(data, size); }

TEST(ReadTextFileTest, DecodesTheFileByItsMark) {
  TempDir dir;
  const std::string path = dir.Write("list.txt", Bytes("\xFF\xFE"
                                                       "1\0.\0"
                                                       "2\0",
                                                       8));
  EXPECT_EQ(ReadTextFile(path), "1.2");
}

TEST(ReadTextFileTest, ReadsAFileLargerThanOneReadCall) {
  TempDir dir;
  std::string big(300000, 'x');
  big[299999] = 'y';
  EXPECT_EQ(ReadTextFile(dir.Write("big.txt", big)), big);
}

// The text ends at its first NUL; the line it stands on is told, counted
// in the decoded text, so that a UTF-16 file's NUL bytes inside its
// characters are no cut.
struct NulRow {
  std::string name;
  std::string bytes;
  std::string text;
  std::size_t nulLine;  // 0: no NUL
};

using namespace std::string_literals;

class ReadTextFileNulTest : public ::testing::TestWithParam<NulRow> {};

TEST_P(ReadTextFileNulTest, CutsAtTheNulAndTellsItsLine) {
  TempDir dir;
  std::size_t nulLine = 99;
  EXPECT_EQ(ReadTextFile(dir.Write("list.txt", GetParam().bytes), &nulLine), GetParam().text);
  EXPECT_EQ(nulLine, GetParam().nulLine);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadTextFileNulTest,
    ::testing::Values(NulRow{"NoNul", "a\r\nb\n", "a\r\nb\n", 0},
                      NulRow{"InTheFirstLine", "a\0b\nc"s, "a", 1},
                      NulRow{"AtTheStart", "\0a\nb"s, "", 1},
                      NulRow{"AfterEveryBreakStyle", "a\r\nb\rc\nd\0e\nf"s, "a\r\nb\rc\nd", 4},
                      NulRow{"RightAfterABreak", "a\r\n\0b"s, "a\r\n", 2},
                      NulRow{"Utf16WithoutNul",
                             "\xFF\xFE"
                             "a\0\n\0b\0"s,
                             "a\nb", 0},
                      NulRow{"Utf16",
                             "\xFF\xFE"
                             "a\0\n\0\0\0b\0"s,
                             "a\n", 2},
                      NulRow{"Latin1AfterTheCut", "a\n\xE9\0\xFF"s, "a\n\xC3\xA9", 2}),
    RowName<NulRow>);

struct OpenFailureRow {
  std::string name;
  std::string relativePath;  // inside the temp dir
  std::string reason;
};

class ReadTextFileFailureTest : public ::testing::TestWithParam<OpenFailureRow> {};

TEST_P(ReadTextFileFailureTest, ReportsThePathAndTheSystemsReason) {
  TempDir dir;
  dir.Write("plain", "a regular file");
  const std::string path = dir.File(GetParam().relativePath);
  try {
    ReadTextFile(path);
    FAIL() << "no error for " << path;
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + path + "\". " + GetParam().reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReadTextFileFailureTest,
    ::testing::Values(OpenFailureRow{"Missing", "missing.txt", "No such file or directory"},
                      OpenFailureRow{"ParentIsAFile", "plain/list.txt", "Not a directory"},
                      OpenFailureRow{"Directory", "", "Is a directory"}),
    RowName<OpenFailureRow>);

TEST(ReadTextFileTest, ARelativePathIsReportedInFull) {
  try {
    ReadTextFile("no-such-dir-zentrelix/list.txt");
    FAIL() << "no error";
  } catch (const FileError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("Cannot open file \"/")) << message;
    EXPECT_NE(message.find("/no-such-dir-zentrelix/list.txt\". "), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace files
