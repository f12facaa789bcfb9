/*
 * Checks the rules for reading and changing ini settings, first on text in memory and then on real
 * files. IniLookup and IniAssign take the whole content as a string, so their tables pair an input
 * text with the exact value or text expected back. The IniFile tests go through a path instead,
 * each in a TempDir of its own, and compare the bytes left on disk, which covers encodings,
 * missing files and failed writes. Expected texts spell out every line break, because keeping a
 * file's breaks is one of the rules.
 */
#include "files/inifile.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "files/errors.h"
#include "support/rowname.h"
#include "support/tempdir.h"

namespace files {
namespace {

using ::zentrelix::test::ReadFile;
using ::zentrelix::test::RowName;
using ::zentrelix::test::TempDir;

// ---- reading ----

struct LookupRow {
  std::string name;
  std::string content;
  std::string section;
  std::string key;
  // Holds nullopt when the key is not found, which differs from a key found with an empty value:
  // "k=" gives "", a missing k gives nullopt.
  std::optional<std::string> value;
};

class IniLookupTest : public ::testing::TestWithParam<LookupRow> {};

TEST_P(IniLookupTest, FindsTheValue) {
  const LookupRow& row = GetParam();
  // Compares the optionals as wholes, so an empty value returned where nothing should be found
  // fails the row.
  EXPECT_EQ(IniLookup(row.content, row.section, row.key), row.value);
}

// Blanks go before quotes: from [  "v"  ] the blanks are trimmed, then the matching pair, leaving
// v. A single quote character is no pair and stays. The first section of a name settles the
// search: with k only in the later [C], a lookup in c finds nothing, though the names match
// without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniLookupTest,
    ::testing::Values(
        LookupRow{"Plain", "[setup]\r\nthreads=5\r\n", "setup", "threads", "5"},
        LookupRow{"SectionNameIgnoresCase", "[SETUP]\r\nthreads=5", "setup", "threads", "5"},
        LookupRow{"KeyNameIgnoresCase", "[setup]\r\nThReAdS=5", "setup", "threads", "5"},
        LookupRow{"BlanksAroundNamesAndValue", " [ setup ] \n  threads \t=   5 \t\n", "setup",
                  "threads", "5"},
        LookupRow{"LoneLfAndCrBreaks", "[a]\rk=1\n[setup]\rthreads=7", "setup", "threads", "7"},
        LookupRow{"TextAfterTheFirstEquals", "[check]\ncite_url=http://h/?a=b", "check", "cite_url",
                  "http://h/?a=b"},
        LookupRow{"DoubleQuotesDropped", "[check]\ncite_url_data=\"<b> OK </b>\"", "check",
                  "cite_url_data", "<b> OK </b>"},
        LookupRow{"SingleQuotesDropped", "[check]\ncite_url_data='x y'", "check", "cite_url_data",
                  "x y"},
        LookupRow{"QuotesOutsideBlanksDropped", "[c]\nk=  \"v\"  ", "c", "k", "v"},
        LookupRow{"MismatchedQuotesKept", "[c]\nk=\"v'", "c", "k", "\"v'"},
        LookupRow{"LoneQuoteKept", "[c]\nk=\"", "c", "k", "\""},
        LookupRow{"InnerQuotesKept", "[c]\nk=a\"b\"", "c", "k", "a\"b\""},
        LookupRow{"EmptyValue", "[c]\nk=", "c", "k", ""},
        LookupRow{"EmptyQuotedValue", "[c]\nk=\"\"", "c", "k", ""},
        LookupRow{"MissingKey", "[setup]\r\ntimeout=5", "setup", "threads", std::nullopt},
        LookupRow{"MissingSection", "[check]\r\nthreads=5", "setup", "threads", std::nullopt},
        LookupRow{"KeyBeforeAnySection", "threads=5\r\n[setup]\r\n", "setup", "threads",
                  std::nullopt},
        LookupRow{"KeyOfTheNextSectionNotTaken", "[setup]\r\n[check]\r\nthreads=5", "setup",
                  "threads", std::nullopt},
        LookupRow{"FirstKeyOfANameWins", "[c]\nk=1\nK=2", "c", "k", "1"},
        LookupRow{"FirstSectionOfANameCounts", "[c]\na=1\n[d]\n[C]\nk=2", "c", "k", std::nullopt},
        LookupRow{"KeyPrefixIsNoMatch", "[c]\nkk=1\nk x=2", "c", "k", std::nullopt},
        LookupRow{"Utf8Value", "[check]\ncite_url_data=caf\xC3\xA9", "check", "cite_url_data",
                  "caf\xC3\xA9"}),
    RowName<LookupRow>);

// A plain TEST may share the suite name, since the table's tests are registered under the prefix
// "Rules/".
TEST(IniLookupTest, CutsValuesAfter2047Characters) {
  const std::string exact(2047, 'a');
  EXPECT_EQ(IniLookup("[c]\nk=" + exact, "c", "k"), exact);
  // Three characters past the limit: bcd must be dropped and the 2047 before it kept.
  EXPECT_EQ(IniLookup("[c]\nk=" + exact + "bcd", "c", "k"), exact);
  // The quotes go first, then the cut.
  EXPECT_EQ(IniLookup("[c]\nk=\"" + exact + "\"", "c", "k"), exact);
  // Characters, not bytes: a two-byte character is never split.
  std::string accented;
  // 2100 characters of two bytes each make 4200 bytes. The cut must leave 2047 characters, or 4094
  // bytes; a cut at 2047 bytes would end in the middle of a character, as that number is odd.
  for (int i = 0; i < 2100; ++i) accented += "\xC3\xA9";
  const std::optional<std::string> cut = IniLookup("[c]\nk=" + accented, "c", "k");
  // Has to be an ASSERT: the next line dereferences the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, accented.substr(0, 2 * 2047));
}

// ---- writing ----

struct AssignRow {
  std::string name;
  std::string content;
  std::string section;
  std::string key;
  std::string value;
  // The complete text after the change, not just the changed line, so a stray edit anywhere else
  // fails the row.
  std::string result;
};

class IniAssignTest : public ::testing::TestWithParam<AssignRow> {};

TEST_P(IniAssignTest, ChangesOnlyWhatTheKeyNeeds) {
  const AssignRow& row = GetParam();
  const std::string result = IniAssign(row.content, row.section, row.key, row.value);
  EXPECT_EQ(result, row.result);
}

// A replaced line keeps the file's spelling of the key but loses the blanks around the equals
// sign: "Threads = 10" becomes "Threads=80". A new key goes after the last line of its section
// that is not blank, so the gap before the next header survives. Added lines use the file's own
// break, and CRLF when the text has none. A value ends at its first CR or LF; without that cut,
// "5\r\n[check]\r\n..." would add a section of its own.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniAssignTest,
    ::testing::Values(
        AssignRow{"ReplacedWhereItStands", "[setup]\r\nthreads=10\r\ntimeout=1000\r\n", "setup",
                  "threads", "80", "[setup]\r\nthreads=80\r\ntimeout=1000\r\n"},
        AssignRow{"ReplacedInASectionOfOtherCase", "[Setup]\r\nThreads = 10\r\n", "setup",
                  "threads", "80", "[Setup]\r\nThreads=80\r\n"},
        AssignRow{"AddedAtTheEndOfItsSection", "[setup]\r\nthreads=10\r\n[check]\r\ncite_url=x\r\n",
                  "setup", "timeout", "5",
                  "[setup]\r\nthreads=10\r\ntimeout=5\r\n[check]\r\ncite_url=x\r\n"},
        AssignRow{"AddedBeforeTheBlankLinesThatEndASection", "[setup]\r\na=1\r\n\r\n[check]\r\n",
                  "setup", "b", "2", "[setup]\r\na=1\r\nb=2\r\n\r\n[check]\r\n"},
        AssignRow{"AddedUnderAHeaderWithoutBreak", "[setup]", "setup", "k", "v",
                  "[setup]\r\nk=v\r\n"},
        AssignRow{"AddedAfterALastLineWithoutBreak", "[setup]\r\na=1", "setup", "b", "2",
                  "[setup]\r\na=1\r\nb=2\r\n"},
        AssignRow{"SectionAddedAtTheEnd", "[check]\r\nx=1\r\n", "setup", "ch_type", "3",
                  "[check]\r\nx=1\r\n[setup]\r\nch_type=3\r\n"},
        AssignRow{"SectionAddedAfterALastLineWithoutBreak", "[check]\r\nx=1", "setup", "k", "v",
                  "[check]\r\nx=1\r\n[setup]\r\nk=v\r\n"},
        AssignRow{"EmptyFile", "", "setup", "ch_type", "3", "[setup]\r\nch_type=3\r\n"},
        AssignRow{"NewLinesFollowTheFilesBreaks", "[setup]\na=1\n", "setup", "b", "2",
                  "[setup]\na=1\nb=2\n"},
        AssignRow{
            "OtherLinesUntouched",
            "; note\r\n[setup]\r\n  ; comment\r\nthreads  =  10  \r\nodd "
            "line\r\n[x]\r\nthreads=1\r\n",
            "setup", "threads", "",
            "; note\r\n[setup]\r\n  ; comment\r\nthreads=\r\nodd line\r\n[x]\r\nthreads=1\r\n"},
        AssignRow{"ValueCutAtALineBreakAddsNoKey", "[setup]\r\nthreads=1\r\n", "setup", "threads",
                  "5\r\n[check]\r\ncite_url=http://elsewhere/", "[setup]\r\nthreads=5\r\n"},
        AssignRow{"ValueCutAtALoneLf", "", "s", "k", "a\nb=c", "[s]\r\nk=a\r\n"}),
    RowName<AssignRow>);

// Feeds each result into the next call, with section and key in changing case. SETUP must find the
// [setup] made by the first call, and THREADS must replace the value of the threads line, so that
// no second section or key appears.
TEST(IniAssignTest, WhatIsWrittenReadsBack) {
  std::string content = "[check]\r\ncite_url=x\r\n";
  content = IniAssign(content, "setup", "threads", "80");
  content = IniAssign(content, "SETUP", "timeout", "2500");
  content = IniAssign(content, "setup", "THREADS", "lots");
  EXPECT_EQ(IniLookup(content, "setup", "threads"), "lots");
  EXPECT_EQ(IniLookup(content, "setup", "timeout"), "2500");
  EXPECT_EQ(IniLookup(content, "check", "cite_url"), "x");
  EXPECT_EQ(content, "[check]\r\ncite_url=x\r\n[setup]\r\nthreads=lots\r\ntimeout=2500\r\n");
}

// ---- the file ----

struct IntegerRow {
  std::string name;
  std::string value;
  // No row holds a valid number equal to 42, so a result of 42 can only be the default.
  int result;  // with default 42
};

class ReadIntegerTest : public ::testing::TestWithParam<IntegerRow> {};

TEST_P(ReadIntegerTest, ReadsHexDecimalOrTheDefault) {
  TempDir dir;
  const std::string path = dir.Write("z.ini", "[setup]\r\nch_type=" + GetParam().value + "\r\n");
  EXPECT_EQ(IniFile(path).ReadInteger("setup", "ch_type", 42), GetParam().result);
}

// The whole value has to be a number: 12abc gives the default, not 12. Hex fills the 32 bits as
// they are, so 0xFFFFFFFF reads as -1, while 0x100000000 needs a 33rd bit and gives the default.
// Quotes are dropped before the conversion, which is why "4" in quotes gives 4.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReadIntegerTest,
    ::testing::Values(
        IntegerRow{"Decimal", "3", 3}, IntegerRow{"Negative", "-2", -2},
        IntegerRow{"Blanks", "  7 ", 7}, IntegerRow{"Hex", "0x3", 3},
        IntegerRow{"HexCapitalX", "0X1f", 31}, IntegerRow{"HexAllBits", "0xFFFFFFFF", -1},
        IntegerRow{"HexTooLong", "0x100000000", 42}, IntegerRow{"BareHexPrefix", "0x", 42},
        IntegerRow{"BadHexDigits", "0xZZ", 42}, IntegerRow{"Word", "socks", 42},
        IntegerRow{"Empty", "", 42}, IntegerRow{"DigitsThenLetters", "12abc", 42},
        IntegerRow{"BeyondInt32", "99999999999", 42}, IntegerRow{"Quoted", "\"4\"", 4}),
    RowName<IntegerRow>);

TEST(IniFileTest, AMissingFileGivesTheDefaults) {
  TempDir dir;
  const IniFile ini(dir.File("none.ini"));
  EXPECT_EQ(ini.ReadString("setup", "threads", "10"), "10");
  EXPECT_EQ(ini.ReadInteger("setup", "ch_type", 0), 0);
  // Reading must leave no trace: the two reads above may not create the file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.ini")));
}

TEST(IniFileTest, WritingCreatesTheFile) {
  TempDir dir;
  const IniFile ini(dir.File("new.ini"));
  ini.WriteString("setup", "threads", "80");
  // The second write has to find the section made by the first and add its key below threads, not
  // start another [setup].
  ini.WriteInteger("setup", "ch_type", 4);
  EXPECT_EQ(ReadFile(dir.File("new.ini")), "[setup]\r\nthreads=80\r\nch_type=4\r\n");
}

TEST(IniFileTest, NothingIsCachedBetweenSteps) {
  TempDir dir;
  const std::string path = dir.Write("z.ini", "[setup]\r\nthreads=1\r\n");
  const IniFile ini(path);
  EXPECT_EQ(ini.ReadString("setup", "threads", ""), "1");
  // Changes the file behind the back of the existing IniFile object, as another program might.
  dir.Write("z.ini", "[setup]\r\nthreads=2\r\nerror=9\r\n");
  EXPECT_EQ(ini.ReadString("setup", "threads", ""), "2");
  // The write must start from the file as it is now. Working from the text read first would bring
  // back threads=1 and lose error=9.
  ini.WriteString("setup", "timeout", "5");
  EXPECT_EQ(ReadFile(path), "[setup]\r\nthreads=2\r\nerror=9\r\ntimeout=5\r\n");
}

struct EncodingRow {
  std::string name;
  std::string before;
  std::string after;
};

class IniEncodingTest : public ::testing::TestWithParam<EncodingRow> {};

TEST_P(IniEncodingTest, AWriteKeepsTheFilesEncoding) {
  TempDir dir;
  const std::string path = dir.Write("z.ini", GetParam().before);
  const IniFile ini(path);
  // The default "none" differs from the stored 1, so a file decoded wrongly shows up here, before
  // anything is written.
  EXPECT_EQ(ini.ReadString("setup", "threads", "none"), "1");
  ini.WriteString("setup", "threads", "2");
  EXPECT_EQ(ReadFile(path), GetParam().after);
}

// Puts the byte order mark first, then a zero byte after each character: "[" becomes 5B 00. This
// is valid only for ASCII input. The characters are appended as a list because a C string would
// end at the zero byte.
std::string Utf16LE(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out.append({c, '\0'});
  return out;
}

// The same with the bytes of each pair swapped: "[" becomes 00 5B, after the mark FE FF.
std::string Utf16BE(std::string_view ascii) {
  std::string out = "\xFE\xFF";
  for (char c : ascii) out.append({'\0', c});
  return out;
}

// In the last row the byte E9 is Latin-1 and not valid UTF-8. Changing threads must leave it as
// that single byte; writing the decoded text back as UTF-8 would turn it into C3 A9.
INSTANTIATE_TEST_SUITE_P(
    Files, IniEncodingTest,
    ::testing::Values(EncodingRow{"Utf8Mark", "\xEF\xBB\xBF[setup]\r\nthreads=1\r\n",
                                  "\xEF\xBB\xBF[setup]\r\nthreads=2\r\n"},
                      EncodingRow{"Utf16LittleEndian", Utf16LE("[setup]\r\nthreads=1\r\n"),
                                  Utf16LE("[setup]\r\nthreads=2\r\n")},
                      EncodingRow{"Utf16BigEndian", Utf16BE("[setup]\r\nthreads=1\r\n"),
                                  Utf16BE("[setup]\r\nthreads=2\r\n")},
                      EncodingRow{"Latin1BytesElsewhereKept",
                                  "[check]\r\ncite_url_data=caf\xE9\r\n[setup]\r\nthreads=1\r\n",
                                  "[check]\r\ncite_url_data=caf\xE9\r\n[setup]\r\nthreads=2\r\n"}),
    RowName<EncodingRow>);

// The counterpart for reading: the caller gets UTF-8, so the single byte E9 comes back as the two
// bytes C3 A9.
TEST(IniFileTest, Latin1ValuesAreReadAsText) {
  TempDir dir;
  const std::string path = dir.Write("z.ini", "[check]\r\ncite_url_data=caf\xE9\r\n");
  EXPECT_EQ(IniFile(path).ReadString("check", "cite_url_data", ""), "caf\xC3\xA9");
}

struct UnwritableRow {
  std::string name;
  std::string relativePath;
};

class IniUnwritableTest : public ::testing::TestWithParam<UnwritableRow> {};

TEST_P(IniUnwritableTest, AFailedWriteNamesTheFile) {
  TempDir dir;
  // Both obstacles are set up for every row: a regular file where a path needs a folder, and a
  // folder where it needs a file.
  dir.Write("plain", "not a folder");
  std::filesystem::create_directory(dir.File("folder.ini"));
  const std::string path = dir.File(GetParam().relativePath);
  try {
    IniFile(path).WriteString("setup", "ch_type", "1");
    // Reached only if the write reports no error; without it a silent failure would pass the test.
    FAIL() << "no error for " << path;
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
  }
}

// ParentMissing also fixes that a write does not create folders: only the file itself may be new.
INSTANTIATE_TEST_SUITE_P(Paths, IniUnwritableTest,
                         ::testing::Values(UnwritableRow{"ParentIsAFile", "plain/ztsettings.ini"},
                                           UnwritableRow{"PathIsAFolder", "folder.ini"},
                                           UnwritableRow{"ParentMissing",
                                                         "missing/ztsettings.ini"}),
                         RowName<UnwritableRow>);

}  // namespace
}  // namespace files
