/*
 * Checks letter folding, comparison without regard to case and hex digit reading, which must work
 * on ASCII letters alone, whatever the locale. The tests concentrate on the edges: bytes next to
 * the letter and digit ranges, bytes above 127 and embedded NULs. Comparison and hex digits are
 * driven by tables whose rows carry a name, which RowName turns into the test name.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "support/rowname.h"

namespace {

using zentrelix::test::RowName;

TEST(AsciiCaseTest, FoldsLettersAndNotTheirNeighbours) {
  EXPECT_EQ(LowerAscii('A'), 'a');
  EXPECT_EQ(LowerAscii('Z'), 'z');
  EXPECT_EQ(LowerAscii('a'), 'a');
  EXPECT_EQ(UpperAscii('a'), 'A');
  EXPECT_EQ(UpperAscii('z'), 'Z');
  EXPECT_EQ(UpperAscii('Z'), 'Z');
  // The bytes just outside A-Z and a-z, and bytes 32 apart from a letter.
  for (char c : {'@', '[', '`', '{', '0', '_', '-', '\xC1', '\xE1', '\x80', '\xFF'}) {
    // The cast makes a failure print the byte's number, as many of these characters have no
    // readable form. '\xC1' is 'A' with the top bit set, so a check that dropped that bit would
    // fold it.
    EXPECT_EQ(LowerAscii(c), c) << static_cast<int>(c);
    EXPECT_EQ(UpperAscii(c), c) << static_cast<int>(c);
  }
}

TEST(AsciiCaseTest, TextKeepsUtf8AndControlBytes) {
  EXPECT_EQ(LowerAsciiText("SOCKS5"), "socks5");
  EXPECT_EQ(UpperAsciiText("http"), "HTTP");
  // "ÄÖ" in UTF-8 and in Latin-1: no byte of either is a letter here.
  EXPECT_EQ(LowerAsciiText("\xC3\x84\xC3\x96"), "\xC3\x84\xC3\x96");
  EXPECT_EQ(LowerAsciiText("\xC4\xD6"), "\xC4\xD6");
  EXPECT_EQ(UpperAsciiText("\xE4\xF6"), "\xE4\xF6");
  // The length is passed because the constructor would otherwise stop at the NUL and the B would
  // never be tested.
  EXPECT_EQ(LowerAsciiText(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(LowerAsciiText("@[`{"), "@[`{");  // the neighbours of the letters
  EXPECT_EQ(LowerAsciiText(""), "");
}

TEST(AsciiCaseTest, TouchesAsciiLettersOnly) {
  EXPECT_EQ(UpperAsciiText("aZ\xe4-1"), "AZ\xe4-1");
  EXPECT_EQ(LowerAsciiText("Az\xc4-1"), "az\xc4-1");
}

TEST(AsciiCaseTest, LocaleDoesNotMatter) {
  // A Latin-1 locale, where present, makes std::tolower fold 0xC4 to 0xE4;
  // a name compared here must not change meaning with the machine.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  // Where this locale is not installed, setlocale returns null and changes nothing, and the checks
  // then run under the old one. The old name was copied into a string because a later setlocale
  // call may overwrite the text behind the returned pointer.
  std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1");
  EXPECT_EQ(LowerAscii('\xC4'), '\xC4');
  EXPECT_FALSE(EqualsNoCaseAscii("\xC4", "\xE4"));
  // The locale belongs to the whole process, so it must be put back for the tests that follow.
  std::setlocale(LC_CTYPE, before.c_str());
}

struct EqualsCase {
  const char* Name;
  // A std::string and not a char pointer, so that a row can hold a NUL inside its text.
  std::string A;
  std::string B;
  bool Equal;
};

class EqualsNoCaseAsciiTest : public ::testing::TestWithParam<EqualsCase> {};

TEST_P(EqualsNoCaseAsciiTest, Compares) {
  const EqualsCase& c = GetParam();
  EXPECT_EQ(EqualsNoCaseAscii(c.A, c.B), c.Equal);
  // Swapped as well: a comparison that looped over the first text only could miss that "Set" is
  // shorter than "Setup".
  EXPECT_EQ(EqualsNoCaseAscii(c.B, c.A), c.Equal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EqualsNoCaseAsciiTest,
    ::testing::Values(
        EqualsCase{"Same", "Setup", "Setup", true}, EqualsCase{"MixedCase", "SeTuP", "sEtUp", true},
        EqualsCase{"BothEmpty", "", "", true}, EqualsCase{"Prefix", "Setup", "Set", false},
        EqualsCase{"EmptyAndNot", "", "x", false},
        EqualsCase{"OneLetterDiffers", "socks4", "socks5", false},
        // '@' and '`' sit 32 apart like 'A' and 'a' but are no letters.
        EqualsCase{"NotLetters", "@[", "`{", false},
        EqualsCase{"HighBytesExact", "\xC4x", "\xC4X", true},
        EqualsCase{"HighBytesNotFolded", "\xC4", "\xE4", false},
        EqualsCase{"EmbeddedNul", std::string("a\0b", 3), std::string("A\0B", 3), true}),
    RowName<EqualsCase>);

struct HexDigitCase {
  const char* Name;
  char Digit;
  int Value;
};

class HexDigitValueTest : public ::testing::TestWithParam<HexDigitCase> {};

TEST_P(HexDigitValueTest, Reads) { EXPECT_EQ(HexDigitValue(GetParam().Digit), GetParam().Value); }

// Besides the ends of the three digit ranges the rows take the characters right beside them, which
// give -1. '\xB0' is '0' with the top bit set and must not pass for a zero.
INSTANTIATE_TEST_SUITE_P(
    Table, HexDigitValueTest,
    ::testing::Values(HexDigitCase{"Zero", '0', 0}, HexDigitCase{"Nine", '9', 9},
                      HexDigitCase{"LowerA", 'a', 10}, HexDigitCase{"LowerF", 'f', 15},
                      HexDigitCase{"UpperA", 'A', 10}, HexDigitCase{"UpperF", 'F', 15},
                      HexDigitCase{"BeforeZero", '/', -1}, HexDigitCase{"AfterNine", ':', -1},
                      HexDigitCase{"BeforeUpperA", '@', -1}, HexDigitCase{"UpperG", 'G', -1},
                      HexDigitCase{"BeforeLowerA", '`', -1}, HexDigitCase{"LowerG", 'g', -1},
                      HexDigitCase{"LowerX", 'x', -1}, HexDigitCase{"Space", ' ', -1},
                      HexDigitCase{"HighByte", '\xB0', -1}),
    RowName<HexDigitCase>);

}  // namespace
