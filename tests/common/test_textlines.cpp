/*
 * Checks how text is split into lines, joined again and trimmed at its ends. One table drives
 * three functions that must agree on what a line is: SplitLines, LineCount and SplitLineViews. The
 * join tests then show that joining undoes splitting for a list whose entries hold no breaks. A
 * last table covers Trim, which works on the text as a whole and not line by line.
 */
#include "common/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/rowname.h"

namespace {

using ::zentrelix::test::RowName;

struct SplitRow {
  std::string name;
  std::string text;
  std::vector<std::string> lines;
};

class SplitLinesTest : public ::testing::TestWithParam<SplitRow> {};

TEST_P(SplitLinesTest, GivesTheLinesAndTheirCount) {
  const SplitRow& row = GetParam();
  EXPECT_EQ(SplitLines(row.text), row.lines);
  EXPECT_EQ(LineCount(row.text), row.lines.size());
  const std::vector<std::string_view> views = SplitLineViews(row.text);
  // The views are copied into strings first, because a vector of string_view has no comparison
  // with a vector of string.
  EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), row.lines);
}

// A break ends a line and does not start a new one, so "a\r\nb\r\n" has two lines and "\r\n" has
// one empty line, while empty text has none. Order matters for pairs: CR LF is one break, but LF
// CR is two with an empty line between.
INSTANTIATE_TEST_SUITE_P(
    Breaks, SplitLinesTest,
    ::testing::Values(SplitRow{"EmptyTextHasNoLine", "", {}},
                      SplitRow{"OneLineWithoutBreak", "1.2.3.4:80", {"1.2.3.4:80"}},
                      SplitRow{"CrLf", "a\r\nb", {"a", "b"}},
                      SplitRow{"LoneCr", "a\rb", {"a", "b"}},
                      SplitRow{"LoneLf", "a\nb", {"a", "b"}},
                      SplitRow{"MixedBreaks", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
                      SplitRow{"FinalCrLfAddsNoLine", "a\r\nb\r\n", {"a", "b"}},
                      SplitRow{"FinalLoneCrAddsNoLine", "a\r", {"a"}},
                      SplitRow{"OnlyABreakIsOneEmptyLine", "\r\n", {""}},
                      SplitRow{"EmptyLineInside", "a\r\n\r\nb", {"a", "", "b"}},
                      SplitRow{"TwoFinalBreaksLeaveOneEmptyLine", "a\n\n", {"a", ""}},
                      SplitRow{"LfThenCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                      SplitRow{"CrThenCrLfIsTwoBreaks", "a\r\r\nb", {"a", "", "b"}},
                      SplitRow{"BlanksStayInLines", " a \r\n\tb", {" a ", "\tb"}}),
    RowName<SplitRow>);

TEST(JoinLinesTest, PutsCrLfAfterEveryLineTheLastIncluded) {
  EXPECT_EQ(JoinLines(std::vector<std::string>{"a", "b"}), "a\r\nb\r\n");
  // A list with one empty line and an empty list must give different texts, or splitting could not
  // tell them apart.
  EXPECT_EQ(JoinLines(std::vector<std::string>{""}), "\r\n");
  EXPECT_EQ(JoinLines(std::vector<std::string>{}), "");
  EXPECT_EQ(JoinLines(std::vector<std::string_view>{"x", "", "y"}), "x\r\n\r\ny\r\n");
}

TEST(JoinLinesTest, SplittingAJoinedListGivesTheListBack) {
  // The empty entries at both ends are the hard part: the last one survives only because the join
  // writes a break after it too, so the text ends in two breaks and the split drops neither line.
  const std::vector<std::string> lines{"", " 1.2.3.4:80", "", "proxy.example:3128 ", ""};
  EXPECT_EQ(SplitLines(JoinLines(lines)), lines);
}

struct TrimRow {
  std::string name;
  std::string text;
  std::string trimmed;
};

class TrimTest : public ::testing::TestWithParam<TrimRow> {};

TEST_P(TrimTest, RemovesCodesUpTo32AtBothEnds) {
  EXPECT_EQ(Trim(GetParam().text), GetParam().trimmed);
}

// Every byte with a code up to 32 goes, NUL included, but only from the ends, so breaks between
// entries stay. The no-break space row matters for signedness: its bytes C2 A0 are above 32 only
// when read as unsigned, and as signed chars they would be negative and get cut. It also shields
// the plain space after the "a", which is no longer at the end.
INSTANTIATE_TEST_SUITE_P(
    Ends, TrimTest,
    ::testing::Values(TrimRow{"Nothing", "", ""}, TrimRow{"OnlyBlanks", " \t\r\n ", ""},
                      TrimRow{"BlanksAtBothEnds", "  1.2.3.4:80 \t", "1.2.3.4:80"},
                      TrimRow{"InnerBlanksStay", " a  b ", "a  b"},
                      TrimRow{"ControlCharacters",
                              std::string("\x01\x1f"
                                          "a"
                                          "\x00\x1e",
                                          5),
                              "a"},
                      TrimRow{"CrLfOfAJoinedText", "a\r\nb\r\n", "a\r\nb"},
                      TrimRow{"DeleteIsAbove32",
                              "\x7f"
                              "a",
                              "\x7f"
                              "a"},
                      TrimRow{"NoBreakSpaceIsAbove32",
                              "\xC2\xA0"
                              "a "
                              "\xC2\xA0",
                              "\xC2\xA0"
                              "a "
                              "\xC2\xA0"},
                      TrimRow{"LoneCrBetweenEntriesStays", "1.1.1.1:1\r2.2.2.2:2\r",
                              "1.1.1.1:1\r2.2.2.2:2"}),
    RowName<TrimRow>);

}  // namespace
