/*
 * Checks the number readers and the byte swap declared in common/numbers.h. For each reader, a
 * table of rows feeds one parameterized test, which passes the row's text in and compares the
 * answer with an optional. An empty optional stands for text that must be refused. RowName goes to
 * GoogleTest as the name generator, so row names must be unique within a table and keep to
 * letters, digits and underscores. The rows share no state and can run in any order.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/rowname.h"

namespace {

using zentrelix::test::RowName;

// Written as a subtraction because C++ has no negative literals: 2147483648 does not fit a 32-bit
// int, so -2147483648 would negate a value of a wider type.
constexpr std::int32_t kMin32 = -2147483647 - 1;

// One text with two expected answers, one for each sign rule. They differ only where the text
// starts with a plus and is otherwise a number: "+5" reads as 5 under PlusOrMinus and is refused
// under MinusOnly.
struct Int32Case {
  const char* Name;
  // A std::string, not a char pointer, so that the EmbeddedNul row keeps all three of its bytes.
  std::string Text;
  std::optional<std::int32_t> PlusOrMinus;
  std::optional<std::int32_t> MinusOnly;
};

class ReadInt32Test : public ::testing::TestWithParam<Int32Case> {};

TEST_P(ReadInt32Test, ReadsByEitherSignRule) {
  const Int32Case& c = GetParam();
  // Comparing with an optional keeps a zero that was read apart from a refusal: "-0" must give 0,
  // while "-" must give nothing.
  EXPECT_EQ(ReadInt32(c.Text, TSignRule::PlusOrMinus), c.PlusOrMinus);
  EXPECT_EQ(ReadInt32(c.Text, TSignRule::MinusOnly), c.MinusOnly);
}

// The range is tested on both sides of each limit: 2147483647 and -2147483648 are read, and the
// next value beyond each is refused, not clamped. One stray byte anywhere refuses the whole text,
// so "5x" does not give 5. In the EmbeddedNul row the literal is split because "\02" would be a
// single octal escape, and the length 3 is passed because a plain C string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadInt32Test,
    ::testing::Values(Int32Case{"Zero", "0", 0, 0}, Int32Case{"Plain", "8080", 8080, 8080},
                      Int32Case{"LeadingZeros", "000123", 123, 123},
                      Int32Case{"Negative", "-5", -5, -5}, Int32Case{"NegativeZero", "-0", 0, 0},
                      Int32Case{"Plus", "+5", 5, std::nullopt},
                      Int32Case{"PlusZero", "+0", 0, std::nullopt},
                      Int32Case{"Largest", "2147483647", 2147483647, 2147483647},
                      Int32Case{"Smallest", "-2147483648", kMin32, kMin32},
                      Int32Case{"OnePastLargest", "2147483648", std::nullopt, std::nullopt},
                      Int32Case{"OnePastSmallest", "-2147483649", std::nullopt, std::nullopt},
                      Int32Case{"Huge", "99999999999999999999", std::nullopt, std::nullopt},
                      Int32Case{"Empty", "", std::nullopt, std::nullopt},
                      Int32Case{"PlusAlone", "+", std::nullopt, std::nullopt},
                      Int32Case{"MinusAlone", "-", std::nullopt, std::nullopt},
                      Int32Case{"PlusMinus", "+-5", std::nullopt, std::nullopt},
                      Int32Case{"PlusPlus", "++5", std::nullopt, std::nullopt},
                      Int32Case{"MinusMinus", "--5", std::nullopt, std::nullopt},
                      Int32Case{"MinusPlus", "-+5", std::nullopt, std::nullopt},
                      Int32Case{"LeadingBlank", " 5", std::nullopt, std::nullopt},
                      Int32Case{"TrailingBlank", "5 ", std::nullopt, std::nullopt},
                      Int32Case{"InnerBlank", "1 2", std::nullopt, std::nullopt},
                      Int32Case{"TrailingLetter", "5x", std::nullopt, std::nullopt},
                      Int32Case{"Hexadecimal", "0x10", std::nullopt, std::nullopt},
                      Int32Case{"Decimals", "1.0", std::nullopt, std::nullopt},
                      Int32Case{"EmbeddedNul",
                                std::string("1\0"
                                            "2",
                                            3),
                                std::nullopt, std::nullopt}),
    RowName<Int32Case>);

struct DigitsCase {
  const char* Name;
  std::string Text;
  // The largest value accepted, itself included: with 65535 here, "65535" is read and "65536" is
  // refused.
  std::uint32_t Max;
  std::optional<std::uint32_t> Expected;
};

class ReadDigitsTest : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(ReadDigitsTest, Reads) {
  const DigitsCase& c = GetParam();
  EXPECT_EQ(ReadDigits(c.Text, c.Max), c.Expected);
}

// Leading zeros do not count against the limit, so thirteen characters may still mean 80. No sign
// is accepted, not even in "-0". In the WrapsToSmall row, 4294967376 is 4294967296 + 80, so a
// 32-bit total checked only after the last digit would come out as 80 and pass the maximum of
// 65535. The overflow therefore has to be noticed while the digits are being read.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadDigitsTest,
    ::testing::Values(DigitsCase{"Zero", "0", 65535, 0u}, DigitsCase{"Port", "8080", 65535, 8080u},
                      DigitsCase{"AtMax", "65535", 65535, 65535u},
                      DigitsCase{"PastMax", "65536", 65535, std::nullopt},
                      DigitsCase{"ManyLeadingZeros", "0000000000080", 65535, 80u},
                      DigitsCase{"Full32Bits", "4294967295", UINT32_MAX, 4294967295u},
                      DigitsCase{"Past32Bits", "4294967296", UINT32_MAX, std::nullopt},
                      // Overflow past 32 bits that would wrap under a small maximum.
                      DigitsCase{"WrapsToSmall", "4294967376", 65535, std::nullopt},
                      DigitsCase{"Empty", "", 65535, std::nullopt},
                      DigitsCase{"Plus", "+80", 65535, std::nullopt},
                      DigitsCase{"Minus", "-0", 65535, std::nullopt},
                      DigitsCase{"Blank", "80 ", 65535, std::nullopt},
                      DigitsCase{"Letter", "8o", 65535, std::nullopt},
                      DigitsCase{"ServiceName", "http", 65535, std::nullopt}),
    RowName<DigitsCase>);

struct HexCase {
  const char* Name;
  std::string Text;
  std::optional<std::uint32_t> Expected;
};

class ReadHex32Test : public ::testing::TestWithParam<HexCase> {};

TEST_P(ReadHex32Test, Reads) {
  const HexCase& c = GetParam();
  EXPECT_EQ(ReadHex32(c.Text), c.Expected);
}

// The value is limited, not the digit count: twelve digits that mean 15 are read, while
// "100000000" is 2 to the power of 32 and is refused. Both letter cases may be mixed, but a sign,
// a "0x" prefix or a blank at either end refuses the text.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadHex32Test,
    ::testing::Values(HexCase{"Zero", "0", 0u}, HexCase{"Lower", "1a", 0x1Au},
                      HexCase{"Upper", "FF", 0xFFu}, HexCase{"Mixed", "aBcD", 0xABCDu},
                      HexCase{"LeadingZeros", "00000000000f", 0xFu},
                      HexCase{"All32Bits", "ffffffff", 0xFFFFFFFFu},
                      HexCase{"Past32Bits", "100000000", std::nullopt},
                      HexCase{"Empty", "", std::nullopt}, HexCase{"NotHex", "1g", std::nullopt},
                      HexCase{"Minus", "-1", std::nullopt}, HexCase{"Plus", "+1", std::nullopt},
                      HexCase{"Prefix", "0x1", std::nullopt}, HexCase{"Blank", " 1", std::nullopt},
                      HexCase{"TrailingBlank", "1 ", std::nullopt}),
    RowName<HexCase>);

TEST(SwapByteOrderTest, ReversesTheFourBytes) {
  EXPECT_EQ(SwapByteOrder(0x01020304u), 0x04030201u);
  EXPECT_EQ(SwapByteOrder(0xFF000000u), 0x000000FFu);
  EXPECT_EQ(SwapByteOrder(0x00FF0000u), 0x0000FF00u);
  // Whole bytes move and the bits inside them keep their order: 80 00 00 01 becomes 01 00 00 80. A
  // reversal of all 32 bits would give 0x80000001 back.
  EXPECT_EQ(SwapByteOrder(0x80000001u), 0x01000080u);
  EXPECT_EQ(SwapByteOrder(SwapByteOrder(0xDEADBEEFu)), 0xDEADBEEFu);
}

}  // namespace
