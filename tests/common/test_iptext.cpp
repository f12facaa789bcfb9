/*
 * Checks the reading, writing and comparing of IPv4 and IPv6 addresses as text and as bytes.
 * Recognisers say whether a text is an address, converters go from text to bytes and back, and the
 * comparisons at the end work on addresses inside other text. The plain converters give zeros for
 * what they cannot read, so their result alone does not tell a bad text from a zero address;
 * AddressTextToBytes returns an optional for that. Most checks are tables of named rows, and
 * failures print the text in quotes so that blanks show.
 */
#include "common/iptext.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/rowname.h"

namespace {

using zentrelix::test::RowName;

// Used by the IPv4 and the IPv6 recogniser alike, so the two tables can be read side by side.
struct LiteralCase {
  const char* Name;
  const char* Text;
  bool Expected;
};

class IPv4LiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(IPv4LiteralTest, Recognises) {
  const LiteralCase& c = GetParam();
  EXPECT_EQ(IsIPv4Literal(c.Text), c.Expected) << '"' << c.Text << '"';
}

// IPv4 is read leniently: spaces around a part and leading zeros in any number are accepted, so
// "0000000000000000001" is 1 and the length of a part is no measure of its value. A tab, a sign or
// a hex prefix is refused, as is a part above 255, including one too long for any integer type.
INSTANTIATE_TEST_SUITE_P(
    Table, IPv4LiteralTest,
    ::testing::Values(
        LiteralCase{"Plain", "1.2.3.4", true},
        LiteralCase{"BlanksAroundEveryPart", " 1 . 2 . 3 . 4 ", true},
        LiteralCase{"LeadingZeros", "01.002.3.4", true},
        LiteralCase{"ManyLeadingZeros", "0000000000000000001.2.3.4", true},
        LiteralCase{"Extremes", "0.0.0.0", true}, LiteralCase{"AllOnes", "255.255.255.255", true},
        LiteralCase{"ThreeParts", "1.2.3", false}, LiteralCase{"FiveParts", "1.2.3.4.5", false},
        LiteralCase{"TrailingDot", "1.2.3.4.", false},
        LiteralCase{"OctetTooLarge", "256.1.1.1", false},
        LiteralCase{"HugeOctet", "1.2.3.99999999999999999999", false},
        LiteralCase{"SignedPart", "1.2.3.+4", false},
        LiteralCase{"NegativePart", "1.2.-3.4", false}, LiteralCase{"EmptyPart", "1..3.4", false},
        LiteralCase{"TabIsNotABlank", "1.2.3.4\t", false},
        LiteralCase{"HexPart", "1.2.3.0x4", false}, LiteralCase{"IPv6Text", "::1", false},
        LiteralCase{"Empty", "", false}),
    RowName<LiteralCase>);

class IPv6LiteralTest : public ::testing::TestWithParam<LiteralCase> {};

// IPv6 is read strictly: no blanks, at most four digits in a group, and a zone made of digits
// only. A double colon must stand for at least one group, so "1:2:3::5:6:7:8" with seven is fine
// and "1::2:3:4:5:6:7:8" with eight is not. A dotted tail counts as two groups: six before it make
// eight, seven make nine and are refused. Unlike a plain IPv4 text, that tail may have no leading
// zeros.
TEST_P(IPv6LiteralTest, Recognises) {
  const LiteralCase& c = GetParam();
  EXPECT_EQ(IsIPv6Literal(c.Text), c.Expected) << '"' << c.Text << '"';
}

// Every form RFC 4291 section 2.2 allows, and the texts it does not.
INSTANTIATE_TEST_SUITE_P(
    Table, IPv6LiteralTest,
    ::testing::Values(
        LiteralCase{"DoubleColonAlone", "::", true}, LiteralCase{"Loopback", "::1", true},
        LiteralCase{"LinkLocal", "fe80::1", true},
        LiteralCase{"EightGroups", "1:2:3:4:5:6:7:8", true},
        LiteralCase{"UpperCaseAndLeadingZeros", "FE80:0000::0001", true},
        LiteralCase{"NumericZone", "fe80::1%12", true},
        LiteralCase{"EndsInDoubleColon", "1::", true},
        LiteralCase{"LinkLocalPrefixOnly", "fe80::", true},
        LiteralCase{"DoubleColonForOneGroupFirst", "::1:2:3:4:5:6:7", true},
        LiteralCase{"DoubleColonForOneGroupLast", "1:2:3:4:5:6:7::", true},
        LiteralCase{"DoubleColonForOneGroupInside", "1:2:3::5:6:7:8", true},
        LiteralCase{"IPv4Mapped", "::ffff:1.2.3.4", true},
        LiteralCase{"IPv4Compatible", "::1.2.3.4", true},
        LiteralCase{"DottedTailAfterSixGroups", "1:2:3:4:5:6:1.2.3.4", true},
        LiteralCase{"DottedTailWithZone", "::ffff:1.2.3.4%1", true},
        LiteralCase{"DottedTailWithZeroParts", "::ffff:0.0.0.0", true},
        LiteralCase{"LeadingColon", ":1:2", false}, LiteralCase{"TrailingColon", "1:2:", false},
        LiteralCase{"LeadingColonBeforeEight", ":1:2:3:4:5:6:7:8", false},
        LiteralCase{"TripleColon", ":::", false}, LiteralCase{"TwoDoubleColons", "1::2::3", false},
        LiteralCase{"DoubleColonForNoGroup", "1::2:3:4:5:6:7:8", false},
        LiteralCase{"SevenGroupsWithoutDoubleColon", "1:2:3:4:5:6:7", false},
        LiteralCase{"NineGroups", "1:2:3:4:5:6:7:8:9", false},
        LiteralCase{"SingleGroup", "abcd", false}, LiteralCase{"FiveDigitGroup", "::00001", false},
        LiteralCase{"NamedZone", "fe80::1%eth0", false},
        LiteralCase{"EmptyZone", "fe80::1%", false}, LiteralCase{"ZoneAlone", "%1", false},
        LiteralCase{"ZoneNotOnLastGroup", "fe80%1::1", false},
        LiteralCase{"GroupTooLarge", "1:2:10000::", false},
        LiteralCase{"GroupTooLargeLast", "::10000", false}, LiteralCase{"NotHex", "fe80::g", false},
        LiteralCase{"BlankInside", "fe80:: 1", false}, LiteralCase{"BlankAround", " ::1 ", false},
        LiteralCase{"DottedTailTooLong", "1:2:3:4:5:6:7:1.2.3.4", false},
        LiteralCase{"DottedTailNotLast", "::1.2.3.4:5", false},
        LiteralCase{"DottedTailLeadingZero", "::ffff:01.2.3.4", false},
        LiteralCase{"DottedTailThreeParts", "::ffff:1.2.3", false},
        LiteralCase{"DottedTailOctetTooLarge", "::ffff:1.2.3.256", false},
        LiteralCase{"DottedAlone", "1.2.3.4", false},
        LiteralCase{"HostName", "example.invalid", false}, LiteralCase{"Empty", "", false}),
    RowName<LiteralCase>);

TEST(IPv4TextToBytes, ReadsEachPartAsAByte) {
  // The values above 127 are where an 8-bit text conversion would bite.
  EXPECT_EQ(IPv4TextToBytes("200.150.1.2"), (TIPv4Bytes{200, 150, 1, 2}));
  EXPECT_EQ(IPv4TextToBytes("255.255.255.255"), (TIPv4Bytes{255, 255, 255, 255}));
  // Spaces around the parts are skipped here too, in line with what IsIPv4Literal accepts.
  EXPECT_EQ(IPv4TextToBytes(" 10 . 0.0. 1 "), (TIPv4Bytes{10, 0, 0, 1}));
  // Leading zeros do not mean octal: "010" is 10, not 8.
  EXPECT_EQ(IPv4TextToBytes("010.001.0.9"), (TIPv4Bytes{10, 1, 0, 9}));
}

TEST(IPv4BytesToText, PlainDottedDecimal) {
  EXPECT_EQ(IPv4BytesToText(TIPv4Bytes{200, 150, 1, 2}), "200.150.1.2");
  EXPECT_EQ(IPv4BytesToText(TIPv4Bytes{0, 0, 0, 0}), "0.0.0.0");
  // Going through bytes and back gives one spelling for the many accepted ones.
  EXPECT_EQ(IPv4BytesToText(IPv4TextToBytes(" 010 . 001.0. 9 ")), "10.1.0.9");
}

TEST(IPv4TextToBytes, UnreadablePartsGiveZero) {
  EXPECT_EQ(IPv4TextToBytes("1.x.3.4"), (TIPv4Bytes{1, 0, 3, 4}));
  EXPECT_EQ(IPv4TextToBytes("1.2"), (TIPv4Bytes{1, 2, 0, 0}));
  EXPECT_EQ(IPv4TextToBytes("300.2.3.4"), (TIPv4Bytes{0, 2, 3, 4}));
  EXPECT_EQ(IPv4TextToBytes(""), (TIPv4Bytes{0, 0, 0, 0}));
}

struct ExpandCase {
  const char* Name;
  const char* Text;
  const char* Expected;
};

class ExpandIPv6TextTest : public ::testing::TestWithParam<ExpandCase> {};

// Works on the text, not the value: groups keep their case and leading zeros, so two spellings of
// one address can still differ after expansion. An empty result means that the text could not be
// expanded.
TEST_P(ExpandIPv6TextTest, WritesOutTheZeroGroups) {
  const ExpandCase& c = GetParam();
  EXPECT_EQ(ExpandIPv6Text(c.Text), c.Expected) << '"' << c.Text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExpandIPv6TextTest,
    ::testing::Values(ExpandCase{"Middle", "fe80::1", "fe80:0:0:0:0:0:0:1"},
                      ExpandCase{"Leading", "::1", "0:0:0:0:0:0:0:1"},
                      ExpandCase{"Trailing", "1::", "1:0:0:0:0:0:0:0"},
                      ExpandCase{"Alone", "::", "0:0:0:0:0:0:0:0"},
                      ExpandCase{"OneGroupMissing", "1:2:3:4:5:6::8", "1:2:3:4:5:6:0:8"},
                      ExpandCase{"OneGroupMissingLast", "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
                      ExpandCase{"NoDoubleColon", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
                      ExpandCase{"GroupsKeptAsWritten", "FE80:00a::01", "FE80:00a:0:0:0:0:0:01"},
                      ExpandCase{"DottedTailAsTwoGroups", "::ffff:192.0.2.1",
                                 "0:0:0:0:0:ffff:c000:201"},
                      ExpandCase{"ZoneKept", "fe80::1%3", "fe80:0:0:0:0:0:0:1%3"},
                      ExpandCase{"ShortWithoutDoubleColon", "1:2", ""},
                      ExpandCase{"TooManyColons", "1:2:3:4:5:6:7:8:9", ""},
                      ExpandCase{"TwoDoubleColons", "1::2::3", ""}, ExpandCase{"Empty", "", ""}),
    RowName<ExpandCase>);

// Builds expected bytes from 16-bit groups, high byte first, so 0x2001 becomes 0x20, 0x01. The
// rows can then be read like the address, without relying on the code under test. It takes at most
// eight groups; any left out stay zero.
TIPv6Bytes Groups(std::initializer_list<unsigned> groups) {
  TIPv6Bytes bytes{};
  std::size_t i = 0;
  for (unsigned g : groups) {
    bytes[i++] = static_cast<std::uint8_t>(g >> 8);
    bytes[i++] = static_cast<std::uint8_t>(g & 0xFF);
  }
  return bytes;
}

struct ToBytesCase {
  const char* Name;
  const char* Text;
  TIPv6Bytes Expected;
};

class IPv6TextToBytesTest : public ::testing::TestWithParam<ToBytesCase> {};

TEST_P(IPv6TextToBytesTest, Converts) {
  const ToBytesCase& c = GetParam();
  EXPECT_EQ(IPv6TextToBytes(c.Text), c.Expected) << '"' << c.Text << '"';
}

// The rows that expect TIPv6Bytes{} are texts the converter refuses: the whole result is zero, the
// groups read before the fault included, as "1:10000::" shows. That differs from IPv4, where good
// parts are kept. A numeric zone is dropped, but a named one makes the text unreadable.
INSTANTIATE_TEST_SUITE_P(
    Table, IPv6TextToBytesTest,
    ::testing::Values(
        ToBytesCase{"Loopback", "::1", Groups({0, 0, 0, 0, 0, 0, 0, 1})},
        ToBytesCase{"Documentation", "2001:db8::ff00:42",
                    Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0xff00, 0x42})},
        ToBytesCase{"MostSignificantByteFirst",
                    "1234:abcd:ef01::", Groups({0x1234, 0xabcd, 0xef01, 0, 0, 0, 0, 0})},
        ToBytesCase{"Full", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                    Groups({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff})},
        ToBytesCase{"NineGroups", "1:2:3:4:5:6:7:8:9", TIPv6Bytes{}},
        ToBytesCase{"TrailingDoubleColon", "fe80::", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 0})},
        ToBytesCase{"DoubleColonForOneGroup", "::1:2:3:4:5:6:7", Groups({0, 1, 2, 3, 4, 5, 6, 7})},
        ToBytesCase{"IPv4Mapped", "::ffff:1.2.3.4",
                    Groups({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304})},
        // A zone names a local interface: the address is the same.
        ToBytesCase{"ZoneSuffix", "fe80::1%3", Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
        ToBytesCase{"NamedZone", "fe80::1%eth0", TIPv6Bytes{}},
        ToBytesCase{"LeadingColon", ":1:2:3:4:5:6:7", TIPv6Bytes{}},
        ToBytesCase{"TwoDoubleColons", "1::2::3", TIPv6Bytes{}},
        ToBytesCase{"NotHex", "fe80::xyz", TIPv6Bytes{}},
        ToBytesCase{"GroupTooLarge", "1:10000::", TIPv6Bytes{}},
        ToBytesCase{"Empty", "", TIPv6Bytes{}}),
    RowName<ToBytesCase>);

struct ToTextCase {
  const char* Name;
  TIPv6Bytes Bytes;
  const char* Expected;
};

// Fixes the one spelling the writer uses: lower case, no leading zeros, and one run of zero groups
// shortened.
class IPv6BytesToTextTest : public ::testing::TestWithParam<ToTextCase> {};

TEST_P(IPv6BytesToTextTest, Writes) {
  const ToTextCase& c = GetParam();
  EXPECT_EQ(IPv6BytesToText(c.Bytes), c.Expected);
}

// The longest run of zeros is shortened: in 0, 0, 1, 0, 2, 0, 0, 0 the three at the end win over
// the two at the start, giving "0:0:1:0:2::". Of equal runs the first is taken, and a single zero
// group is shortened too. An address of zeros only is written "::0", not "::".
INSTANTIATE_TEST_SUITE_P(
    Table, IPv6BytesToTextTest,
    ::testing::Values(
        ToTextCase{"AllZero", TIPv6Bytes{}, "::0"},
        ToTextCase{"RunInTheMiddle", Groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
        ToTextCase{"RunAtTheStart", Groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        ToTextCase{"RunAtTheEnd", Groups({1, 2, 3, 4, 5, 6, 0, 0}), "1:2:3:4:5:6::"},
        ToTextCase{"SingleZeroGroup", Groups({1, 0, 2, 3, 4, 5, 6, 7}), "1::2:3:4:5:6:7"},
        ToTextCase{"LongerRunWins", Groups({0, 0, 1, 0, 2, 0, 0, 0}), "0:0:1:0:2::"},
        ToTextCase{"FirstOfEqualRunsWins", Groups({1, 0, 0, 2, 3, 0, 0, 4}), "1::2:3:0:0:4"},
        ToTextCase{"NoZeroGroup", Groups({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8"},
        ToTextCase{"LowercaseNoLeadingZeros", Groups({0xABCD, 0x0DB8, 0x00F0, 1, 1, 1, 1, 1}),
                   "abcd:db8:f0:1:1:1:1:1"}),
    RowName<ToTextCase>);

// The texts must already be spelled as IPv6BytesToText writes them. "::" would not fit in this
// list, because it comes back as "::0".
TEST(IPv6Text, BytesSurviveTheRoundTrip) {
  const char* texts[] = {
      "2001:db8::1",    "::1", "1:2:3:4:5:6::", "fe80::a:b", "1:2:3:4:5:6:7:8", "1::2:3:4:5:6:7",
      "::1:2:3:4:5:6:7"};
  for (const char* text : texts) {
    EXPECT_EQ(IPv6BytesToText(IPv6TextToBytes(text)), text) << text;
  }
}

}  // namespace

namespace {

// The input is a string of raw bytes, not text, and exactly four are needed; any other length
// gives an empty result. The lengths are passed explicitly because one sample contains a NUL.
// Where char is signed, \xFF is -1, so a conversion that kept the sign would not print 255.
TEST(IPv4BytesTextTest, RawReplyBytesUseEveryByteUnsigned) {
  EXPECT_EQ(IPv4BytesText(std::string("\x01\x02\x03\x04", 4)), "1.2.3.4");
  EXPECT_EQ(IPv4BytesText(std::string("\xFF\x80\x00\x7F", 4)), "255.128.0.127");
  EXPECT_EQ(IPv4BytesText(std::string("\x01\x02\x03", 3)), "");
  EXPECT_EQ(IPv4BytesText(std::string("\x01\x02\x03\x04\x05", 5)), "");
}

// Two functions write the same kind of address, one from a string and one from an array. The
// sample includes 0 and 255, where the two would most easily drift apart.
TEST(IPv4BytesTextTest, AgreesWithTheArrayForm) {
  const TIPv4Bytes bytes{10, 0, 255, 1};
  const std::string raw(bytes.begin(), bytes.end());
  EXPECT_EQ(IPv4BytesText(raw), IPv4BytesToText(bytes));
}

// The expected bytes are given in their written form to keep the table short, which relies on
// IPv6BytesToText as checked above. No result is written as "", a text that function does not give
// for an address.
struct AddressBytesCase {
  const char* Name;
  const char* Text;
  const char* Bytes;  // IPv6BytesToText of the result; "" for none
};

class AddressTextToBytesTest : public ::testing::TestWithParam<AddressBytesCase> {};

TEST_P(AddressTextToBytesTest, ReadsEveryAddressFormAndNothingElse) {
  const AddressBytesCase& c = GetParam();
  const std::optional<TIPv6Bytes> bytes = AddressTextToBytes(c.Text);
  EXPECT_EQ(bytes ? IPv6BytesToText(*bytes) : std::string(), c.Bytes) << '"' << c.Text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressTextToBytesTest,
    ::testing::Values(AddressBytesCase{"IPv4IsMapped", "1.2.3.4", "::ffff:102:304"},
                      AddressBytesCase{"BlanksAround", " \t1.2.3.4\r\n", "::ffff:102:304"},
                      AddressBytesCase{"BlanksInsideIPv4", "1. 2.3.4", ""},
                      AddressBytesCase{"IPv6", "2001:db8::1", "2001:db8::1"},
                      AddressBytesCase{"IPv6InBrackets", " [::1] ", "::1"},
                      AddressBytesCase{"MappedIPv6", "::ffff:1.2.3.4", "::ffff:102:304"},
                      AddressBytesCase{"ZoneAddsNoBytes", "fe80::1%3", "fe80::1"},
                      AddressBytesCase{"OpenBracket", "[::1", ""},
                      AddressBytesCase{"EmptyBrackets", "[]", ""},
                      AddressBytesCase{"Empty", "", ""},
                      AddressBytesCase{"Name", "judge.example", ""}),
    RowName<AddressBytesCase>);

TEST(AddressCompareTest, MatchAsAddressesNotAsText) {
  EXPECT_TRUE(SameAddress("127.0.0.1", "::ffff:127.0.0.1"));
  EXPECT_TRUE(SameAddress("[::1]", "0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(SameAddress("1.2.3.4", "1.2.3.5"));
  EXPECT_FALSE(SameAddress("name", "name"));
  EXPECT_TRUE(TextNamesAddress("for=1.2.3.4:80, 5.6.7.8", "1.2.3.4"));
  EXPECT_TRUE(TextNamesAddress("client 1.2.3.4.", "1.2.3.4"));
  EXPECT_FALSE(TextNamesAddress("11.2.3.45", "1.2.3.4"));
  EXPECT_FALSE(TextNamesAddress("1.2.3.44", "1.2.3.4"));
  // An IPv6 address may end in "::", also at the end of a sentence.
  EXPECT_TRUE(TextNamesAddress("for=2001:db8::, 5.6.7.8", "2001:db8::"));
  // The full stop ends the sentence and must not be taken as part of the address.
  EXPECT_TRUE(TextNamesAddress("client 2001:db8::.", "2001:db8::"));
  EXPECT_TRUE(TextNamesAddress("::", "::"));
  // The text begins with the address sought, but another group follows the double colon, so it
  // names a different one.
  EXPECT_FALSE(TextNamesAddress("2001:db8::1", "2001:db8::"));
}

}  // namespace
