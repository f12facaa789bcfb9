#include "files/proxylist.h"

#include <algorithm>
#include <clocale>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "files/errors.h"
#include "files/textorder.h"
#include "support/rowname.h"
#include "support/tempdir.h"

namespace files {
namespace {

using ::zentrelix::test::RowName;
using ::zentrelix::test::TempDir;

// ---- order ----

struct OrderRow {
  std::string name;
  std::string first;
  std::string second;
};

class OrderTest : public ::testing::TestWithParam<OrderRow> {};

TEST_P(OrderTest, FirstSortsBeforeSecond) {
  const OrderRow& row = GetParam();
  EXPECT_LT(CompareText(row.first, row.second), 0);
  EXPECT_GT(CompareText(row.second, row.first), 0);
}

// Rows where plain byte order would give the other answer are the point.
INSTANTIATE_TEST_SUITE_P(
    Classes, OrderTest,
    ::testing::Values(
        OrderRow{"DotBeforeDigit", "1.2.3.4:80", "10.0.0.1:80"},
        OrderRow{"ColonBeforeDigit", "1.2.3.4:80", "1.2.3.40:80"},
        OrderRow{"UnderscoreBeforeDigit", "a_b", "a0b"}, OrderRow{"TildeBeforeLetter", "~", "a"},
        OrderRow{"BracketBeforeDigit", "[::1]:80", "0.0.0.0:80"},
        OrderRow{"BlankBeforePunctuation", " x", "!x"}, OrderRow{"TabBeforeBlank", "a\tb", "a b"},
        OrderRow{"DigitBeforeLetter", "9", "a"},
        OrderRow{"AddressesBeforeHostNames", "99.1.1.1:80", "proxy.example:80"},
        OrderRow{"CaseIgnoredBetweenLetters", "apple", "BANANA"},
        OrderRow{"LowerBeforeUpperLetterAfterIt", "a", "Z"},
        OrderRow{"PrefixFirst", "1.2.3.4", "1.2.3.4:80"}, OrderRow{"EmptyFirst", "", " "},
        OrderRow{"AsciiLetterBeforeLatin1Letter", "z", "\xC3\xA9"},
        OrderRow{"Latin1PunctuationBeforeDigit", "\xC2\xAB", "0"},
        OrderRow{"Latin1CapitalFoldsToSmall",
                 "\xC3\x89"
                 "a",
                 "\xC3\xA9"
                 "b"},
        OrderRow{"Latin1BeforeOtherScripts", "\xC3\xBF", "\xD0\x96"}),
    RowName<OrderRow>);

struct EqualRow {
  std::string name;
  std::string a;
  std::string b;
};

class EqualTest : public ::testing::TestWithParam<EqualRow> {};

TEST_P(EqualTest, CompareEqual) {
  EXPECT_EQ(CompareText(GetParam().a, GetParam().b), 0);
  EXPECT_EQ(CompareText(GetParam().b, GetParam().a), 0);
}

INSTANTIATE_TEST_SUITE_P(
    LetterCase, EqualTest,
    ::testing::Values(EqualRow{"Identical", "1.2.3.4:80", "1.2.3.4:80"},
                      EqualRow{"HostNameCase", "Proxy.Example:8080", "pROXY.eXAMPLE:8080"},
                      EqualRow{"Latin1Case", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"}),
    RowName<EqualRow>);

TEST(OrderTest, BlanksAndPunctuationAreNotEqualToEachOther) {
  EXPECT_NE(CompareText("a b", "a-b"), 0);
  EXPECT_NE(CompareText("a", "a "), 0);
  EXPECT_NE(CompareText("1.2.3.4:80", "1.2.3.4:8O"), 0);
}

// Text is UTF-8 after decoding; a byte that is none sorts as the Latin-1
// character of its value, by the same decoder that reads the files.
TEST(OrderTest, BytesThatAreNoUtf8SortAsLatin1) {
  EXPECT_NE(CompareText("\xE0\x80\xAF", "/"), 0);  // an overlong "/" is no "/"
  EXPECT_EQ(CompareText("\xE0\x80\xAF", "\xC3\xA0\xC2\x80\xC2\xAF"), 0);
  EXPECT_EQ(CompareText("\xC9t\xE9", "\xC3\xA9T\xC3\x89"), 0);
}

TEST(OrderTest, IsAConsistentOrderOverAMixedSample) {
  const std::vector<std::string> sample{
      "",           " ",           "\t",  "!", "-",   ".",   "0", "00", "1",
      "1.2.3.4:80", "10.0.0.1:80", "9",   "A", "a",   "B",   "b", "z",  "Z",
      "\xC3\xA9",   "\xC3\x89",    "[x]", "~", "a b", "a-b", "ab"};
  for (const std::string& a : sample) {
    for (const std::string& b : sample) {
      const int ab = CompareText(a, b);
      const int ba = CompareText(b, a);
      EXPECT_EQ(ab<0, ba> 0) << a << " vs " << b;
      EXPECT_EQ(ab == 0, ba == 0) << a << " vs " << b;
      for (const std::string& c : sample) {
        if (ab < 0 && CompareText(b, c) < 0) {
          EXPECT_LT(CompareText(a, c), 0) << a << " < " << b << " < " << c;
        }
      }
    }
  }
}

// The order must come out the same whatever locale the process runs in.
TEST(OrderTest, DoesNotDependOnTheProcessLocale) {
  const std::string text = "b\r\nB2\r\n_x\r\n10.0.0.1:80\r\n1.2.3.40:80\r\n1.2.3.4:80\r\na\r\n";
  const std::string expected = "_x\r\n1.2.3.4:80\r\n1.2.3.40:80\r\n10.0.0.1:80\r\na\r\nb\r\nB2";
  SortedLineList list;
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    list.Clear();
    list.AddText(text);
    EXPECT_EQ(std::string(Trim(list.Text())), expected) << "under " << locale;
  }
  std::setlocale(LC_ALL, saved.c_str());
}

// ---- the sorted list ----

TEST(SortedLineListTest, AddsAtTheSortedPlaceAndDropsDuplicates) {
  SortedLineList list;
  EXPECT_TRUE(list.Add("5.6.7.8:8080"));
  EXPECT_TRUE(list.Add("1.2.3.4:80"));
  EXPECT_FALSE(list.Add("5.6.7.8:8080"));
  EXPECT_TRUE(list.Add("1.1.1.1:3128"));
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"1.1.1.1:3128", "1.2.3.4:80", "5.6.7.8:8080"}));
  EXPECT_EQ(list.Text(), "1.1.1.1:3128\r\n1.2.3.4:80\r\n5.6.7.8:8080\r\n");
}

TEST(SortedLineListTest, KeepsTheLineAddedFirstAmongLinesDifferingInCase) {
  SortedLineList list;
  EXPECT_TRUE(list.Add("Proxy.Example:80"));
  EXPECT_FALSE(list.Add("PROXY.EXAMPLE:80"));
  EXPECT_FALSE(list.Add("proxy.example:80"));
  EXPECT_EQ(list.Lines(), std::vector<std::string>{"Proxy.Example:80"});
}

// Load List sorts a whole list at once; it must give exactly what adding the
// lines one by one gives, also where lines share long prefixes, differ only
// in case or hold characters beyond ASCII.
TEST(LoadListTest, SortsLikeAddingOneByOne) {
  const std::vector<std::string> alphabet{
      " ", "\t", ".", ":", "-",        "_",        "~",        "0",        "1",   "9",
      "a", "A",  "b", "Z", "\xC3\xA9", "\xC3\x89", "\xC2\xAB", "\xD0\x96", "\x7F"};
  std::mt19937 rng(7);
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    // Long shared prefixes make the first eight characters tie often.
    std::string line = (rng() % 3 == 0) ? "1.2.3.4:" : "";
    const int length = static_cast<int>(rng() % 12);
    for (int k = 0; k < length; ++k) line += alphabet[rng() % alphabet.size()];
    text += line + "\r\n";
  }
  SortedLineList reference;
  reference.AddText(text);
  TempDir dir;
  EXPECT_EQ(LoadList({dir.Write("random.txt", text)}), std::string(Trim(reference.Text())));
}

// A list long enough to be sorted in two halves at once, with lines that
// share their first sixteen characters and more: the result is that of one
// stable sort by CompareText keeping the first of equal lines.
TEST(LoadListTest, ALongListSortsLikeOneStableSort) {
  const std::vector<std::string> alphabet{" ", ".", ":", "0", "1",        "9",       "a",
                                          "A", "b", "Z", "_", "\xC3\xA9", "\xC3\x89"};
  const std::vector<std::string> prefixes{"", "1.2.3.4:", "10.20.30.40:8080", "10.20.30.40:80a"};
  std::mt19937 rng(11);
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 150000; ++i) {
    std::string line = prefixes[rng() % prefixes.size()];
    const int length = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < length; ++k) line += alphabet[rng() % alphabet.size()];
    text += line + "\r\n";
    lines.push_back(std::move(line));
  }
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return CompareText(a, b) < 0;
  });
  std::vector<std::string_view> kept;
  for (const std::string& line : lines) {
    if (kept.empty() || CompareText(kept.back(), line) != 0) kept.push_back(line);
  }
  ASSERT_GT(kept.size(), 1000u);
  const std::string expected = JoinLines(kept);
  TempDir dir;
  const std::string got = LoadList({dir.Write("long.txt", text)});
  const std::string_view want = Trim(expected);
  // Compared whole, reported by the first difference: a full diff of two
  // texts this long would take more memory than the machine has.
  const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  EXPECT_TRUE(got == want) << "first difference at byte " << (differ.first - got.begin()) << " of "
                           << got.size() << ": \""
                           << got.substr(static_cast<std::size_t>(differ.first - got.begin()), 40)
                           << "\"";
}

// The list a stable sort by CompareText gives, the first of equal lines
// kept, joined and trimmed as the box shows it: the plain way to the
// result, to hold the fast one against.
std::string SortedUniqueByStableSort(std::vector<std::string> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return CompareText(a, b) < 0;
  });
  std::vector<std::string_view> kept;
  for (const std::string& line : lines) {
    if (kept.empty() || CompareText(kept.back(), line) != 0) kept.push_back(line);
  }
  return std::string(Trim(JoinLines(kept)));
}

// Texts of a megabyte and more, reported by their first difference.
void ExpectSameText(const std::string& got, const std::string& want) {
  const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto at = static_cast<std::size_t>(differ.first - got.begin());
  EXPECT_TRUE(got == want) << "first difference at byte " << at << " of " << got.size()
                           << ": got \"" << got.substr(at, 40) << "\", want \""
                           << want.substr(at, 40) << "\"";
}

// A list big enough to be split by where lines sort and done in two parts
// at once, spread over three files. The lines begin with every kind of
// character (so that both parts get lines that sort near the split), differ
// only in case in every stretch of the line (the first eight characters,
// the rest of the ASCII start, and after a character beyond ASCII), and
// share long starts; equal lines come from different files and from both
// ends of a file.
TEST(LoadListTest, ABigListSplitInTwoGivesWhatOneStableSortGives) {
  const std::vector<std::string> starts{"",
                                        " ",
                                        "\t",
                                        "!",
                                        "\xC2\xAB",
                                        "0",
                                        "1",
                                        "1.2.3.4:",
                                        "10.20.30.40:8080",
                                        "9",
                                        "\xC3\xA9",
                                        "\xC3\x89",
                                        "\xD0\x96",
                                        "a",
                                        "Ab",
                                        "zZ",
                                        "ProXy.ExAmple:"};
  const std::vector<std::string> alphabet{"a", "A", "m", "M",        "z",        "Z",
                                          "@", "[", "`", "{",        "0",        "9",
                                          ".", ":", " ", "\xC3\xA9", "\xC3\x89", "\xC2\xAB"};
  std::mt19937 rng(13);
  const auto randomLine = [&] {
    std::string line = starts[rng() % starts.size()];
    const int length = static_cast<int>(rng() % 14);
    for (int k = 0; k < length; ++k) line += alphabet[rng() % alphabet.size()];
    return line;
  };
  // Every third line is a case variant of one made before.
  const auto caseVariant = [&](std::string line) {
    for (char& c : line) {
      if (rng() % 2 == 0 && c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
      else if (rng() % 2 == 0 && c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
    // U+00E9 and U+00C9 differ in one bit of their second byte.
    for (std::size_t k = 0; k + 1 < line.size(); ++k) {
      if (line[k] == '\xC3' && rng() % 2 == 0) line[k + 1] = static_cast<char>(line[k + 1] ^ 0x20);
    }
    return line;
  };
  std::vector<std::string> lines;
  TempDir dir;
  std::vector<std::string> paths;
  const char* const breaks[] = {"\r\n", "\n", "\r"};
  for (int file = 0; file < 3; ++file) {
    std::string text;
    for (int i = 0; i < 40000; ++i) {
      std::string line = (!lines.empty() && rng() % 3 == 0)
                             ? caseVariant(lines[rng() % lines.size()])
                             : randomLine();
      text += line + breaks[file];
      lines.push_back(std::move(line));
    }
    paths.push_back(dir.Write("part" + std::to_string(file) + ".txt", text));
  }
  const std::string want = SortedUniqueByStableSort(lines);
  ASSERT_GT(LineCount(want), 50000u);
  ASSERT_LT(LineCount(want), lines.size() * 9 / 10);
  ExpectSameText(LoadList(paths), want);
}

// ---- Load List ----

TEST(LoadListTest, MergesFilesIntoOneSortedListWithoutBreakAfterTheLast) {
  TempDir dir;
  const std::string a = dir.Write("a.txt", "1.2.3.4:80\r\n5.6.7.8:8080\r\n");
  const std::string b = dir.Write("b.txt", "5.6.7.8:8080\r\n1.1.1.1:3128\r\n");
  EXPECT_EQ(LoadList({a, b}), "1.1.1.1:3128\r\n1.2.3.4:80\r\n5.6.7.8:8080");
}

TEST(LoadListTest, UnionOfSeveralOverlappingFilesInAnyLineBreakStyle) {
  TempDir dir;
  const std::string a = dir.Write("a.txt", "3.3.3.3:3\n1.1.1.1:1\n");
  const std::string b = dir.Write("b.txt", "2.2.2.2:2\r3.3.3.3:3\r");
  const std::string c = dir.Write("c.txt", "1.1.1.1:1\r\n4.4.4.4:4");
  EXPECT_EQ(LoadList({a, b, c}), "1.1.1.1:1\r\n2.2.2.2:2\r\n3.3.3.3:3\r\n4.4.4.4:4");
}

// A NUL ends a file's text, as it always has; each file cut so is reported
// with the line of the NUL, in the order the files were given, and the
// files after it are read in full.
TEST(LoadListTest, AFileCutAtANulIsReportedWithItsLine) {
  TempDir dir;
  const std::string a =
      dir.Write("a.txt", std::string("1.1.1.1:1\r\n2.2.2.2:2") + '\0' + "\r\n9.9.9.9:9\r\n");
  const std::string b = dir.Write("b.txt", "3.3.3.3:3\r\n");
  const std::string c = dir.Write("c.txt", std::string("\n\n") + '\0' + "8.8.8.8:8");
  std::vector<std::string> cuts;
  EXPECT_EQ(LoadList({a, b, c}, &cuts), "1.1.1.1:1\r\n2.2.2.2:2\r\n3.3.3.3:3");
  const std::string said = ": a NUL character ends the text there; nothing after it was read";
  EXPECT_EQ(cuts, (std::vector<std::string>{"File \"" + a + "\", line 2" + said,
                                            "File \"" + c + "\", line 3" + said}));
  cuts.clear();
  EXPECT_EQ(LoadList({b}, &cuts), "3.3.3.3:3");
  EXPECT_TRUE(cuts.empty());
}

TEST(LoadListTest, OfLinesDifferingInCaseTheOneReadFirstStays) {
  TempDir dir;
  const std::string a = dir.Write("a.txt", "Proxy.Example:80\r\nproxy.example:80\r\n");
  const std::string b = dir.Write("b.txt", "PROXY.EXAMPLE:80\r\nb.example:1\r\n");
  EXPECT_EQ(LoadList({a, b}), "b.example:1\r\nProxy.Example:80");
  EXPECT_EQ(LoadList({b, a}), "b.example:1\r\nPROXY.EXAMPLE:80");
}

TEST(LoadListTest, DecodesEachFileByItsMark) {
  TempDir dir;
  const std::string utf8 = dir.Write("utf8.txt",
                                     "\xEF\xBB\xBF"
                                     "9.9.9.9:9\r\n");
  const std::string utf16 = dir.Write("utf16.txt", std::string("\xFF\xFE"
                                                               "8\0.\0"
                                                               "8\0",
                                                               8));
  const std::string latin1 = dir.Write("latin1.txt", "h\xF4te:1\r\n");
  EXPECT_EQ(LoadList({utf8, utf16, latin1}), "8.8\r\n9.9.9.9:9\r\nh\xC3\xB4te:1");
}

TEST(LoadListTest, TextEndsAtTheFirstNul) {
  TempDir dir;
  const char bytes[] =
      "2.2.2.2:2\r\n1.1.1.1:1\0"
      "0.0.0.0:0\r\n";
  const std::string a = dir.Write("a.txt", std::string(bytes, sizeof bytes - 1));
  EXPECT_EQ(LoadList({a}), "1.1.1.1:1\r\n2.2.2.2:2");
}

TEST(LoadListTest, EmptyAndBlankLinesSortFirstAndAreTrimmedAway) {
  TempDir dir;
  const std::string a = dir.Write("a.txt", "b:1\r\n\r\n   \r\n a:1\r\n");
  // The leading blank of the first line goes with the trimming too.
  EXPECT_EQ(LoadList({a}), "a:1\r\nb:1");
}

TEST(LoadListTest, NoFileGivesAnEmptyText) { EXPECT_EQ(LoadList({}), ""); }

TEST(LoadListTest, AFileThatCannotBeOpenedStopsTheLoad) {
  TempDir dir;
  const std::string a = dir.Write("a.txt", "1.1.1.1:1\r\n");
  const std::string missing = dir.File("missing.txt");
  try {
    LoadList({a, missing, dir.File("also-missing.txt")});
    FAIL() << "no error";
  } catch (const FileError& e) {
    // The first failing file is named, not the later one.
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + missing + "\". No such file or directory");
  }
}

// ---- Parse ----

struct ParseRow {
  std::string name;
  std::string text;
  std::string result;
};

class ParseTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseTest, GivesTheBoxText) { EXPECT_EQ(ParseProxies(GetParam().text), GetParam().result); }

INSTANTIATE_TEST_SUITE_P(
    Items, ParseTest,
    ::testing::Values(
        ParseRow{"EmptyBox", "", ""}, ParseRow{"NoMatch", "hello\r\nworld 1.2.3:80\r\n", ""},
        ParseRow{"AddressBetweenWords", "word 10.0.0.1:3128 other", "10.0.0.1:3128"},
        ParseRow{"FourDigitFirstNumberLosesItsFirstDigit", "1234.5.6.7:80", "234.5.6.7:80"},
        ParseRow{"ElevenDigitPortKeepsNine", "1.2.3.4:12345678901", "1.2.3.4:123456789"},
        ParseRow{"TwoAddressesOneEntryJoinedByCr", "a 1.2.3.4:80 b 5.6.7.8:8080 c",
                 "1.2.3.4:80\r5.6.7.8:8080"},
        ParseRow{"ItemsInsideAnEntryAreNeitherSortedNorDeduplicated",
                 "9.9.9.9:9 1.1.1.1:1 9.9.9.9:9", "9.9.9.9:9\r1.1.1.1:1\r9.9.9.9:9"},
        ParseRow{"SameAddressOnTwoLinesGivesOneEntry", "1.2.3.4:80\r\nx 1.2.3.4:80 y",
                 "1.2.3.4:80"},
        ParseRow{"EntriesSortedAsText", "10.0.0.1:80\n1.2.3.40:80\r1.2.3.4:80",
                 "1.2.3.4:80\r\n1.2.3.40:80\r\n10.0.0.1:80"},
        ParseRow{"EntriesOfSeveralItemsSortAsWholes", "5.5.5.5:5 1.1.1.1:1\r\n3.3.3.3:3",
                 "3.3.3.3:3\r\n5.5.5.5:5\r1.1.1.1:1"},
        ParseRow{"NoRangeCheck", "999.999.999.999:0", "999.999.999.999:0"},
        ParseRow{"NoWordBoundaries", "ab1.2.3.4:80cd", "1.2.3.4:80"},
        ParseRow{"PortTakesDigitsOfWhatFollows", "1.2.3.4:801.2.3.4:80", "1.2.3.4:801"},
        ParseRow{"InnerNumberOfFourDigitsIsNoItem", "1.2345.6.7:80 1.2.3.4567:80", ""},
        ParseRow{"MissingColonIsNoItem", "1.2.3.4 80\r\n1.2.3.4:\r\n1.2.3.4.5", ""},
        ParseRow{"SearchGoesOnAfterAFailedStart", "1.2.3.4.5.6.7:8", "4.5.6.7:8"},
        ParseRow{"OnlyAsciiDigits", "1.1.1.1:\xD9\xA1 \xEF\xBC\x91.2.3.4.5:80", "2.3.4.5:80"}),
    RowName<ParseRow>);

TEST(ParseTest, OneEntryPerLineWhateverTheBreaks) {
  const std::string result = ParseProxies("3.3.3.3:3\r2.2.2.2:2\n1.1.1.1:1\r\n");
  EXPECT_EQ(SplitLines(result), (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2", "3.3.3.3:3"}));
}

TEST(ParseTest, AnEntryOfTwoItemsSplitsIntoTwoLinesAgain) {
  const std::string result = ParseProxies("x 1.2.3.4:80 y 5.6.7.8:1080\r\n9.9.9.9:9");
  EXPECT_EQ(SplitLines(result),
            (std::vector<std::string>{"1.2.3.4:80", "5.6.7.8:1080", "9.9.9.9:9"}));
}

TEST(ParseTest, CallsTheHookBeforeEachLine) {
  std::vector<std::string> seen;
  std::string text = "a\r\n1.1.1.1:1\r\n\r\nb";
  ParseProxies(text, [&] { seen.emplace_back("line"); });
  EXPECT_EQ(seen.size(), SplitLines(text).size());
}

// The box text of ParseProxies by the plain way: one pass over the lines.
std::string ParseByOnePass(std::string_view text) {
  std::vector<std::string> entries;
  ForEachLine(text, [&](std::string_view line) {
    std::string entry;
    for (std::string_view item : FindAddressItems(line)) {
      if (!entry.empty()) entry += '\r';
      entry += item;
    }
    if (!entry.empty()) entries.push_back(std::move(entry));
  });
  return SortedUniqueByStableSort(std::move(entries));
}

// A pasted text over a megabyte is parsed in two halves at once; the
// entries must be those of one pass over every line, whatever break ends
// the line where the halves meet and wherever in it the middle falls.
TEST(ParseTest, ABigTextGivesTheEntriesOfEveryLineOnce) {
  const char* const pieces[] = {"1.2.3.4:80", "10.0.0.1:3128", "9.9.9.9:9", "255.1.1.1:1080",
                                "word",       "x1.2.3.4:5",    "1.2.3:4",   "Proxy:"};
  const char* const breaks[] = {"\r\n", "\n", "\r", "\n\r", "\r\n\r\n"};
  std::mt19937 rng(17);
  const auto randomText = [&](std::size_t size) {
    std::string text;
    while (text.size() < size) {
      const int count = static_cast<int>(rng() % 4);
      for (int k = 0; k < count; ++k) {
        text += pieces[rng() % std::size(pieces)];
        // Random ports keep most entries apart.
        if (rng() % 2 == 0) text += std::to_string(rng() % 1000);
        text += ' ';
      }
      text += breaks[rng() % std::size(breaks)];
    }
    return text;
  };
  std::string before = randomText(640u << 10);
  std::string after = randomText(640u << 10);
  // Letters at the start of a line change none of its items.
  const std::size_t size = std::max(before.size() + 2, after.size());
  before.insert(0, size - 2 - before.size(), 'x');
  after.insert(0, size - after.size(), 'x');
  for (const std::string meet : breaks) {
    // Lines of one item each at the middle, behind a run of letters that
    // puts the middle of the text on each byte from the end of the first
    // line to the start of the second.
    const std::string middle = "7.7.7.7:1" + meet + "8.8.8.8:2" + meet + "9.9.9.9:3" + meet;
    const std::string want = ParseByOnePass(before + middle + after);
    for (std::size_t at = 8; at <= 10 + meet.size(); ++at) {
      const std::string text =
          std::string(middle.size() + 2 - 2 * at, 'y') + before + middle + after;
      ASSERT_EQ(text.size() / 2, text.size() - after.size() - middle.size() + at);
      ExpectSameText(ParseProxies(text), want);
    }
  }
  // With a hook every line goes through the caller's thread.
  const std::string text = before + after;
  std::size_t calls = 0;
  ExpectSameText(ParseProxies(text, [&] { ++calls; }), ParseByOnePass(text));
  EXPECT_EQ(calls, LineCount(text));
}

TEST(FindAddressItemsTest, ReturnsTheItemsInOrderOfAppearance) {
  EXPECT_EQ(FindAddressItems("p 9.9.9.9:1, 1.1.1.1:22 and 1234.1.1.1:333"),
            (std::vector<std::string_view>{"9.9.9.9:1", "1.1.1.1:22", "234.1.1.1:333"}));
  EXPECT_TRUE(FindAddressItems("no items here: 1.1.1:1").empty());
}

}  // namespace
}  // namespace files
