#include "files/textcodec.h"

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

struct DecodeRow {
  std::string name;
  std::string bytes;
  std::string text;
};

class DecodeTextTest : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(DecodeTextTest, GivesUtf8Text) { EXPECT_EQ(DecodeText(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Encodings, DecodeTextTest,
    ::testing::Values(
        DecodeRow{"Utf8MarkDropped", "\xEF\xBB\xBF" "1.2.3.4:80", "1.2.3.4:80"},
        DecodeRow{"Utf8MarkOnly", "\xEF\xBB\xBF", ""},
        DecodeRow{"Utf16LittleEndian", Bytes("\xFF\xFE" "a\0:\0" "8\0", 8), "a:8"},
        DecodeRow{"Utf16BigEndian", Bytes("\xFE\xFF" "\0a\0:\0" "8", 8), "a:8"},
        DecodeRow{"Utf16LatinLetter", Bytes("\xFF\xFE\xE9\0", 4), "\xC3\xA9"},
        DecodeRow{"Utf16BeyondLatin1", Bytes("\xFE\xFF\x20\xAC", 4), "\xE2\x82\xAC"},
        DecodeRow{"Utf16SurrogatePair", Bytes("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
        DecodeRow{"Utf16LoneSurrogateReplaced", Bytes("\xFF\xFE\x3D\xD8" "a\0", 6),
                  "\xEF\xBF\xBD" "a"},
        DecodeRow{"Utf16OddByteDropped", Bytes("\xFF\xFE" "a\0b", 5), "a"},
        DecodeRow{"ValidUtf8WithoutMarkKept", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        DecodeRow{"InvalidUtf8ReadAsLatin1", "caf\xE9", "caf\xC3\xA9"},
        DecodeRow{"OverlongFormIsNotUtf8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        DecodeRow{"EncodedSurrogateIsNotUtf8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        DecodeRow{"TruncatedSequenceIsNotUtf8", "ab\xE2\x82", "ab\xC3\xA2\xC2\x82"},
        DecodeRow{"InvalidUtf8AfterMarkReplaced", "\xEF\xBB\xBF" "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        DecodeRow{"PlainCutAtNul", Bytes("1.2.3.4:80\r\n\0junk", 17), "1.2.3.4:80\r\n"},
        DecodeRow{"CutAtNulBeforeDecidingTheEncoding", Bytes("caf\xC3\xA9\0\xE9", 7), "caf\xC3\xA9"},
        DecodeRow{"Utf16CutAtNulCharacter", Bytes("\xFF\xFE" "a\0\0\0b\0", 8), "a"},
        DecodeRow{"Utf16ZeroByteInsideACharacterIsNoNul", Bytes("\xFF\xFE\x00\x01", 4), "\xC4\x80"},
        DecodeRow{"Utf8MarkCutAtNul", Bytes("\xEF\xBB\xBF" "a\0b", 6), "a"}),
    RowName<DecodeRow>);

TEST(EncodeTextTest, WritesBackTheBytesItWasDecodedFrom) {
  const std::string samples[] = {
      "[setup]\r\nthreads=10\r\n",
      "\xEF\xBB\xBF[check]\ncite_url_data=caf\xC3\xA9\n",
      Bytes("\xFF\xFE[\0s\0]\0\r\0\n\0\xAC\x20", 14),
      Bytes("\xFE\xFF\0[\0s\0]\xD8\x3D\xDE\x00", 12),
      "latin1 \xE9\xE8\xFF line\r\n",
  };
  for (const std::string& bytes : samples) {
    TextEncoding encoding;
    bool latin1;
    const std::string text = DecodeTextKeepAll(bytes, &encoding, &latin1);
    EXPECT_EQ(EncodeText(text, encoding, latin1), bytes) << "for " << ::testing::PrintToString(bytes);
  }
}

TEST(EncodeTextTest, Latin1ReplacesWhatItCannotHold) {
  EXPECT_EQ(Utf8ToLatin1("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 ?");
  EXPECT_EQ(Latin1ToUtf8("\xE9\xFF"), "\xC3\xA9\xC3\xBF");
}

TEST(ReadTextFileTest, DecodesTheFileByItsMark) {
  TempDir dir;
  const std::string path = dir.Write("list.txt", Bytes("\xFF\xFE" "1\0.\0" "2\0", 8));
  EXPECT_EQ(ReadTextFile(path), "1.2");
}

TEST(ReadTextFileTest, ReadsAFileLargerThanOneReadCall) {
  TempDir dir;
  std::string big(300000, 'x');
  big[299999] = 'y';
  EXPECT_EQ(ReadTextFile(dir.Write("big.txt", big)), big);
}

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
