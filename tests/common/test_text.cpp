#include "common/text.h"

#include <string>

#include <gtest/gtest.h>

#include "support/rowname.h"

namespace {

using ::zentrelix::test::RowName;

// Byte strings with NULs inside need their length spelled out.
std::string Bytes(const char* data, std::size_t size) { return std::string(data, size); }

// ---- bytes to text ----

struct DecodeRow {
  std::string name;
  // The raw input. Rows with a NUL inside build it with Bytes, whose size argument must match the
  // literal's real length, mark included.
  std::string bytes;
  std::string text;
};

class DecodeTextTest : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(DecodeTextTest, GivesUtf8Text) { EXPECT_EQ(DecodeText(GetParam().bytes), GetParam().text); }

// A leading mark decides the encoding. Without one, the whole text is kept if it is valid UTF-8
// and otherwise read as Latin-1, so "caf\xE9" gains a two-byte letter. After a UTF-8 mark there is
// no such fallback, and a bad byte becomes the replacement character EF BF BD. The text ends at
// the first NUL, and that cut comes before the validity check: the E9 behind the NUL in one row
// must not turn the valid part into Latin-1. In UTF-16 only a whole zero unit is a NUL, so 00 01
// in little-endian order is U+0100.
INSTANTIATE_TEST_SUITE_P(
    Encodings, DecodeTextTest,
    ::testing::Values(
        DecodeRow{"Utf8MarkDropped",
                  "\xEF\xBB\xBF"
                  "1.2.3.4:80",
                  "1.2.3.4:80"},
        DecodeRow{"Utf8MarkOnly", "\xEF\xBB\xBF", ""},
        DecodeRow{"Utf16LittleEndian",
                  Bytes("\xFF\xFE"
                        "a\0:\0"
                        "8\0",
                        8),
                  "a:8"},
        DecodeRow{"Utf16BigEndian",
                  Bytes("\xFE\xFF"
                        "\0a\0:\0"
                        "8",
                        8),
                  "a:8"},
        DecodeRow{"Utf16LatinLetter", Bytes("\xFF\xFE\xE9\0", 4), "\xC3\xA9"},
        DecodeRow{"Utf16BeyondLatin1", Bytes("\xFE\xFF\x20\xAC", 4), "\xE2\x82\xAC"},
        DecodeRow{"Utf16SurrogatePair", Bytes("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
        DecodeRow{"Utf16LoneSurrogateReplaced",
                  Bytes("\xFF\xFE\x3D\xD8"
                        "a\0",
                        6),
                  "\xEF\xBF\xBD"
                  "a"},
        DecodeRow{"Utf16OddByteDropped",
                  Bytes("\xFF\xFE"
                        "a\0b",
                        5),
                  "a"},
        DecodeRow{"ValidUtf8WithoutMarkKept", "caf\xC3\xA9 \xE2\x82\xAC",
                  "caf\xC3\xA9 \xE2\x82\xAC"},
        DecodeRow{"InvalidUtf8ReadAsLatin1", "caf\xE9", "caf\xC3\xA9"},
        DecodeRow{"OverlongFormIsNotUtf8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        DecodeRow{"EncodedSurrogateIsNotUtf8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        DecodeRow{"BeyondU10FFFFIsNotUtf8", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        DecodeRow{"TruncatedSequenceIsNotUtf8", "ab\xE2\x82", "ab\xC3\xA2\xC2\x82"},
        DecodeRow{"InvalidUtf8AfterMarkReplaced",
                  "\xEF\xBB\xBF"
                  "a\xFF"
                  "b",
                  "a\xEF\xBF\xBD"
                  "b"},
        DecodeRow{"PlainCutAtNul", Bytes("1.2.3.4:80\r\n\0junk", 17), "1.2.3.4:80\r\n"},
        DecodeRow{"CutAtNulBeforeDecidingTheEncoding", Bytes("caf\xC3\xA9\0\xE9", 7),
                  "caf\xC3\xA9"},
        DecodeRow{"Utf16CutAtNulCharacter",
                  Bytes("\xFF\xFE"
                        "a\0\0\0b\0",
                        8),
                  "a"},
        DecodeRow{"Utf16ZeroByteInsideACharacterIsNoNul", Bytes("\xFF\xFE\x00\x01", 4), "\xC4\x80"},
        DecodeRow{"Utf8MarkCutAtNul",
                  Bytes("\xEF\xBB\xBF"
                        "a\0b",
                        6),
                  "a"}),
    RowName<DecodeRow>);

// Each byte that starts no well-formed sequence is one replacement
// character; the well-formed sequences around it stay.
struct SanitizeRow {
  std::string name;
  std::string bytes;
  std::string text;
  // Whether the bytes are already well-formed. It must be true exactly in the rows where text
  // equals bytes, since there is then nothing to replace.
  bool valid;
};

class SanitizeUtf8Test : public ::testing::TestWithParam<SanitizeRow> {};

// Runs the repair and the validity check on the same bytes, so the two cannot come to disagree on
// a row about what is well-formed.
TEST_P(SanitizeUtf8Test, ReplacesEachIllFormedByte) {
  EXPECT_EQ(SanitizeUtf8(GetParam().bytes), GetParam().text);
  EXPECT_EQ(IsValidUtf8(GetParam().bytes), GetParam().valid);
}

// Replacements are counted per byte, not per broken sequence: E2 82 followed by "x" gives two
// replacement characters and then the "x", which is not swallowed as a missing tail byte. The row
// with sixteen ASCII characters before FF would catch a scan that steps over several bytes at a
// time and misses the stray one behind them.
INSTANTIATE_TEST_SUITE_P(
    Sequences, SanitizeUtf8Test,
    ::testing::Values(SanitizeRow{"OverlongSlash",
                                  "a\xC0\xAF"
                                  "b",
                                  "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                  "b",
                                  false},
                      SanitizeRow{"EncodedSurrogate", "\xED\xA0\x80",
                                  "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
                      SanitizeRow{"LeadByteWithoutItsTail",
                                  "\xE2\x82"
                                  "x",
                                  "\xEF\xBF\xBD\xEF\xBF\xBD"
                                  "x",
                                  false},
                      SanitizeRow{"FourByteCharacterKept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
                                  true},
                      SanitizeRow{"LongAsciiRunThenAStrayByte", "0123456789abcdef\xFF",
                                  "0123456789abcdef\xEF\xBF\xBD", false},
                      SanitizeRow{"Empty", "", "", true}),
    RowName<SanitizeRow>);

// ---- text back to bytes ----

TEST(EncodeTextTest, WritesBackTheBytesItWasDecodedFrom) {
  // One sample for each form the bytes can take: plain ASCII, UTF-8 with a mark, UTF-16 in both
  // byte orders, and Latin-1. The UTF-16 samples reach beyond Latin-1, and the big-endian one
  // holds a surrogate pair, D83D DE00.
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
    // The decoded text alone does not tell which bytes it came from, so encoding and latin1 carry
    // that to EncodeText. Both variables start uninitialized, so this call has to set them for
    // every sample before the next line reads them.
    const std::string text = DecodeTextKeepAll(bytes, &encoding, &latin1);
    // The comparison covers the whole input, so the mark and the original line breaks must come
    // back too.
    EXPECT_EQ(EncodeText(text, encoding, latin1), bytes)
        << "for " << ::testing::PrintToString(bytes);
  }
}

TEST(EncodeTextTest, Latin1ReplacesWhatItCannotHold) {
  // One question mark stands for the whole character: the three bytes E2 82 AC are U+20AC, which
  // is above the Latin-1 limit of FF, while C3 A9 is U+00E9 and fits in one byte.
  EXPECT_EQ(Utf8ToLatin1("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 ?");
  EXPECT_EQ(Latin1ToUtf8("\xE9\xFF"), "\xC3\xA9\xC3\xBF");
}

// ---- lines joined again ----

struct RejoinRow {
  std::string name;
  std::string text;
  std::string joined;
};

class RejoinLinesTest : public ::testing::TestWithParam<RejoinRow> {};

TEST_P(RejoinLinesTest, PutsCrLfAfterEveryLine) {
  EXPECT_EQ(RejoinLines(GetParam().text), GetParam().joined);
}

// CR, LF and CR LF each end a line, and a pair counts once: in "a\r\r\nb" the first CR is a break
// of its own and the CR LF is the second, which leaves an empty line between. A last line without
// a break gains one, but a final break adds no further line, and empty text stays empty.
INSTANTIATE_TEST_SUITE_P(
    Breaks, RejoinLinesTest,
    ::testing::Values(RejoinRow{"EveryKindOfBreak", "a\r\nb\rc\nd", "a\r\nb\r\nc\r\nd\r\n"},
                      RejoinRow{"FinalBreakAddsNoLine", "a\n", "a\r\n"},
                      RejoinRow{"EmptyLineInside", "a\n\nb", "a\r\n\r\nb\r\n"},
                      RejoinRow{"CrThenCrLfIsTwoBreaks", "a\r\r\nb", "a\r\n\r\nb\r\n"},
                      RejoinRow{"OnlyABreak", "\n", "\r\n"}, RejoinRow{"Empty", "", ""}),
    RowName<RejoinRow>);

TEST(TrimTest, RemovesControlBytesAndBlanksOnly) {
  EXPECT_EQ(Trim(std::string("\t\r\n \x01 x y \x1f\x20")), "x y");
  EXPECT_EQ(TrimRight("  x  "), "  x");
  EXPECT_EQ(Trim("\x7f"
                 "a"),
            "\x7f"
            "a");  // code 127 is above 32
  EXPECT_EQ(Trim("   "), "");
}

TEST(TrimRightTest, RemovesCodesUpTo32AtTheEndOnly) {
  EXPECT_EQ(TrimRight("  x \t\r\n"), "  x");
  // A text made up only of removable codes becomes empty, so the scan from the end has to stop at
  // the start of the text.
  EXPECT_EQ(TrimRight(" \x01 "), "");
  EXPECT_EQ(TrimRight("x\x7f"), "x\x7f");
}

// One text with the results of two narrow trims. Unlike Trim, neither of them removes line breaks
// or other control bytes.
struct BlankTrimCase {
  const char* Name;
  std::string Text;
  std::string Blanks;  // TrimBlanks: spaces and tabs
  std::string Spaces;  // TrimSpaces: spaces only
};

class BlankTrimTest : public ::testing::TestWithParam<BlankTrimCase> {};

TEST_P(BlankTrimTest, CutsOnlyItsOwnBytesFromBothEnds) {
  const BlankTrimCase& c = GetParam();
  EXPECT_EQ(TrimBlanks(c.Text), c.Blanks);
  EXPECT_EQ(TrimSpaces(c.Text), c.Spaces);
}

// Trimming stops at the first byte that is not in the function's own set, even if more blanks lie
// behind it: for " \t key\t " TrimSpaces takes one space from each end and leaves "\t key\t",
// while TrimBlanks goes on to "key".
INSTANTIATE_TEST_SUITE_P(
    Table, BlankTrimTest,
    ::testing::Values(BlankTrimCase{"Empty", "", "", ""},
                      BlankTrimCase{"OnlySpaces", "   ", "", ""},
                      BlankTrimCase{"OnlyTabs", "\t\t", "", "\t\t"},
                      BlankTrimCase{"Spaces", "  key ", "key", "key"},
                      BlankTrimCase{"TabsAndSpaces", " \t key\t ", "key", "\t key\t"},
                      BlankTrimCase{"InnerBlanksStay", " a b\tc ", "a b\tc", "a b\tc"},
                      BlankTrimCase{"LineBreaksStay", "\r\nx\n", "\r\nx\n", "\r\nx\n"},
                      BlankTrimCase{"OtherControlsStay", "\x01x\x0b", "\x01x\x0b", "\x01x\x0b"},
                      BlankTrimCase{"NulStays", std::string("\0x", 2), std::string("\0x", 2),
                                    std::string("\0x", 2)}),
    RowName<BlankTrimCase>);

// ---- cutting and finding ----

TEST(TextBeforeAfter, SplitAtFirstDelimiterOrKeepWhole) {
  EXPECT_EQ(TextBefore("a:b:c", ":"), "a");
  // Only the first delimiter cuts, so later ones stay in the remainder.
  EXPECT_EQ(TextAfter("a:b:c", ":"), "b:c");
  EXPECT_EQ(TextBefore("abc", ":"), "abc");
  // Without the delimiter both functions return the whole text, so TextAfter does not signal a
  // miss with an empty result. An empty result means that the delimiter was found at the very end,
  // as with "a:" below.
  EXPECT_EQ(TextAfter("abc", ":"), "abc");
  EXPECT_EQ(TextBefore("x://y", "://"), "x");
  EXPECT_EQ(TextAfter("x://y", "://"), "y");
  EXPECT_EQ(TextAfter("a:", ":"), "");
  EXPECT_EQ(TextBefore(":a", ":"), "");
  // An empty delimiter cuts nothing.
  EXPECT_EQ(TextBefore("ab", ""), "ab");
  EXPECT_EQ(TextAfter("ab", ""), "ab");
}

// One value and one part with the answers of both searches. A part found at the start is also
// contained, so a row with startsWith true needs contains true as well.
struct FindRow {
  std::string name;
  std::string value;
  std::string part;
  bool startsWith;
  bool contains;
};

class TextFindTest : public ::testing::TestWithParam<FindRow> {};

TEST_P(TextFindTest, LooksForThePartAsBytes) {
  const FindRow& row = GetParam();
  EXPECT_EQ(TextStartsWith(row.value, row.part), row.startsWith);
  EXPECT_EQ(TextContains(row.value, row.part), row.contains);
}

// The search compares exact bytes, so letter case matters and a NUL is matched like any other
// byte. An empty part is found in every value, even an empty one, and a part longer than the value
// must be refused without reading past the value's end.
INSTANTIATE_TEST_SUITE_P(
    Table, TextFindTest,
    ::testing::Values(FindRow{"AtTheStart", "HTTP/1.1", "HTTP/", true, true},
                      FindRow{"Inside", "keep-alive, close", "close", false, true},
                      FindRow{"Missing", "keep-alive", "close", false, false},
                      FindRow{"CaseCounts", "http/1.1", "HTTP/", false, false},
                      FindRow{"PartLongerThanValue", "HTT", "HTTP/", false, false},
                      FindRow{"EmptyPart", "x", "", true, true},
                      FindRow{"BothEmpty", "", "", true, true},
                      FindRow{"NulIsAByte", Bytes("a\0b", 3), Bytes("\0b", 2), false, true}),
    RowName<FindRow>);

// Text bound for a terminal runs none of it: every control character but
// the tab (C0, DEL, and C1, which a terminal may read as CSI) and every
// byte that is no UTF-8 becomes U+FFFD; other text stays as it is.
TEST(TerminalTextTest, ReplacesWhatATerminalWouldRun) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(TerminalText("1.2.3.4:80\tj\xC3\xBCrgen \xC2\xA0"),
            "1.2.3.4:80\tj\xC3\xBCrgen \xC2\xA0");
  EXPECT_EQ(TerminalText("u\x1b[31mRED\x07\r\n"), "u" + r + "[31mRED" + r + r + r);
  EXPECT_EQ(TerminalText("a\x7f\xC2\x9B"
                         "2J"),
            "a" + r + r + "2J");
  EXPECT_EQ(TerminalText("a\x9b"), "a" + r);
  EXPECT_EQ(TerminalText(""), "");
}

// A JSON string reaches terminals too: valid JSON whatever the bytes, and
// nothing in it that a terminal runs.
TEST(JsonStringTest, IsValidAndInert) {
  // Bytes that are no UTF-8 still give valid JSON.
  EXPECT_EQ(JsonString("a\xff"), "\"a\xef\xbf\xbd\"");
  // DEL and C1 controls are escaped too; other characters stay as they are.
  EXPECT_EQ(JsonString("a\x7f\xC2\x9B"
                       "2J\xC2\xA0\xC3\xA9"),
            "\"a\\u007f\\u009b2J\xC2\xA0\xC3\xA9\"");
}

}  // namespace
