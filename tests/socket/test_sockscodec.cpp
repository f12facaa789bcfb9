/*
 * Checks the functions that build and parse SOCKS4, SOCKS4a and SOCKS5 messages as plain byte
 * strings, with no socket involved. Hex turns spelled-out bytes into input and ToHex turns results
 * back, so a mismatch shows up as readable bytes. Encoders are expected to return an empty
 * optional for a field the format cannot hold, and decoders for a reply that is too short or
 * malformed. The table suites run one test body over many rows, and the SOCKS4 and SOCKS5 suites
 * share the same row types. The last test joins both directions by decoding what the target
 * encoder wrote.
 */
#include "net/socket/sockscodec.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/hexbytes.h"
#include "support/rowname.h"

namespace {

using zentrelix::test::Hex;
using zentrelix::test::PrintTo;
using zentrelix::test::RowName;
using zentrelix::test::ToHex;

// The address is given as raw bytes in wire order, not as dotted text. Its length is not checked
// here, which lets the refusal tests build targets with too few bytes.
TSocksTarget IPv4Target(std::string_view rawAddress, std::uint16_t port) {
  return TSocksTarget{TSocks5AddrType::IPv4, std::string(rawAddress), port};
}

TSocksTarget NameTarget(std::string_view name, std::uint16_t port) {
  return TSocksTarget{TSocks5AddrType::DomainName, std::string(name), port};
}

TEST(SocksGreeting, OffersUserPassOnlyWithCredentials) {
  // Version 5, then a count of one, then method 00, no authentication.
  EXPECT_EQ(ToHex(EncodeSocks5Greeting(false)), "05 01 00");
  // The count rises to two, and 02 (user name and password) is listed ahead of 00.
  EXPECT_EQ(ToHex(EncodeSocks5Greeting(true)), "05 02 02 00");
}

struct MethodChoiceCase {
  const char* name;
  std::string reply;
  // Empty when the reply must not decode at all, as opposed to a decoded method the client cannot
  // use, such as 0xFF.
  std::optional<std::uint8_t> method;
};

class SocksMethodChoice : public testing::TestWithParam<MethodChoiceCase> {};

TEST_P(SocksMethodChoice, Decodes) {
  EXPECT_EQ(DecodeSocks5MethodChoice(GetParam().reply), GetParam().method);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SocksMethodChoice,
    testing::Values(MethodChoiceCase{"NoAuth", Hex("05 00"), 0x00},
                    MethodChoiceCase{"UserPass", Hex("05 02"), 0x02},
                    // Refusal is still a well-formed answer; the caller rejects the method.
                    MethodChoiceCase{"NoAcceptable", Hex("05 FF"), 0xFF},
                    MethodChoiceCase{"WrongVersion", Hex("04 00"), std::nullopt},
                    MethodChoiceCase{"Socks4ReplyVersion", Hex("00 00"), std::nullopt},
                    MethodChoiceCase{"OneByte", Hex("05"), std::nullopt},
                    MethodChoiceCase{"Empty", "", std::nullopt}),
    RowName<MethodChoiceCase>);

TEST(SocksUserPass, LengthBytesCountTheBytesSent) {
  // The leading 01 is the version of the user/password exchange, not of SOCKS itself. Then 03
  // counts "bob" and 06 counts "secret".
  EXPECT_EQ(ToHex(EncodeSocks5UserPass("bob", "secret").value()),
            "01 03 62 6F 62 06 73 65 63 72 65 74");
  // No user name configured but the server asked for the method anyway.
  EXPECT_EQ(ToHex(EncodeSocks5UserPass("", "").value()), "01 00 00");
  // 8-bit text is sent byte for byte and counted in bytes.
  EXPECT_EQ(ToHex(EncodeSocks5UserPass("\xE9", "").value()), "01 01 E9 00");
}

TEST(SocksUserPass, HighBytesAreCountedNotSignExtended) {
  // The explicit length is needed because the text holds a zero byte: built from the pointer
  // alone, the string would end after FF.
  const std::string password("\xFF\x00\x80", 3);
  EXPECT_EQ(ToHex(EncodeSocks5UserPass("u", password).value()), "01 01 75 03 FF 00 80");
}

TEST(SocksUserPass, FieldsOfExactly255BytesFitAndLongerOnesAreRefused) {
  // A field's length travels in a single byte, so 255 is the largest that fits and 256 would wrap
  // to 0.
  const std::string max(255, 'a');
  const std::string over(256, 'a');
  const auto encoded = EncodeSocks5UserPass(max, max);
  ASSERT_TRUE(encoded.has_value());
  // One version byte and two length bytes, plus the two fields: 513 bytes.
  EXPECT_EQ(encoded->size(), 3u + 255u + 255u);
  // The cast matters where char is signed: there the byte FF would compare as -1, not 255.
  EXPECT_EQ(static_cast<unsigned char>((*encoded)[1]), 255);
  // The password's length follows the version, the first length and 255 name bytes, so it sits at
  // index 257.
  EXPECT_EQ(static_cast<unsigned char>((*encoded)[2 + 255]), 255);

  // One field is too long at a time, so that neither length check can hide the absence of the
  // other.
  EXPECT_FALSE(EncodeSocks5UserPass(over, "p").has_value());
  EXPECT_FALSE(EncodeSocks5UserPass("u", over).has_value());
}

TEST(SocksUserPass, AcceptsOnlyStatusZero) {
  EXPECT_TRUE(Socks5UserPassAccepted(Hex("01 00")));
  // The version byte is not checked: some servers answer with 05.
  EXPECT_TRUE(Socks5UserPassAccepted(Hex("05 00")));
  EXPECT_FALSE(Socks5UserPassAccepted(Hex("01 01")));
  EXPECT_FALSE(Socks5UserPassAccepted(Hex("01 FF")));
  // A reply cut off before its status byte must not pass for success.
  EXPECT_FALSE(Socks5UserPassAccepted(Hex("01")));
  EXPECT_FALSE(Socks5UserPassAccepted(""));
}

// One row for the SOCKS4 and SOCKS5 request suites alike. The expected bytes are compared as text,
// so they must be spelled just as ToHex prints them: upper-case pairs with single spaces.
struct RequestCase {
  const char* name;
  std::uint8_t command;
  TSocksTarget target;
  const char* bytes;
};

class Socks5RequestEncoding : public testing::TestWithParam<RequestCase> {};

TEST_P(Socks5RequestEncoding, WritesTheWireBytes) {
  const auto request = EncodeSocks5Request(GetParam().command, GetParam().target);
  // Stops the test here, since the next line dereferences the optional.
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(ToHex(*request), GetParam().bytes);
}

// Each row reads as version, command, reserved zero, address type, address, port. In ConnectName
// the type 03 is followed by the length 03, the bytes of "abc" and 01 BB, which is 1 * 256 + 187 =
// 443. Only names carry a length byte; IPv4 and IPv6 addresses have a size fixed by their type.
INSTANTIATE_TEST_SUITE_P(
    Targets, Socks5RequestEncoding,
    testing::Values(
        RequestCase{"ConnectIPv4", 1, IPv4Target(Hex("01 02 03 04"), 80),
                    "05 01 00 01 01 02 03 04 00 50"},
        RequestCase{"BindIPv4HighPort", 2, IPv4Target(Hex("7F 00 00 01"), 0xFFFE),
                    "05 02 00 01 7F 00 00 01 FF FE"},
        RequestCase{"ConnectName", 1, NameTarget("abc", 443), "05 01 00 03 03 61 62 63 01 BB"},
        RequestCase{"EmptyName", 1, NameTarget("", 1), "05 01 00 03 00 00 01"},
        RequestCase{"ConnectIPv6", 1,
                    TSocksTarget{TSocks5AddrType::IPv6,
                                 Hex("20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01"), 8080},
                    "05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 1F 90"}),
    RowName<RequestCase>);

TEST(Socks5Request, NameOf255BytesFitsAndLongerIsRefused) {
  const auto request = EncodeSocks5Request(1, NameTarget(std::string(255, 'h'), 80));
  ASSERT_TRUE(request.has_value());
  // Four header bytes, the length byte, the name and the port: 262 bytes.
  EXPECT_EQ(request->size(), 4u + 1u + 255u + 2u);
  EXPECT_EQ(static_cast<unsigned char>((*request)[4]), 255);

  EXPECT_FALSE(EncodeSocks5Request(1, NameTarget(std::string(256, 'h'), 80)).has_value());
}

TEST(Socks5Request, RawAddressOfWrongSizeIsRefused) {
  // The size must match the declared type exactly. Three bytes are too few for IPv4, and four
  // bytes marked as IPv6 are refused, not taken for IPv4.
  EXPECT_FALSE(EncodeSocks5Request(1, IPv4Target(Hex("01 02 03"), 80)).has_value());
  EXPECT_FALSE(EncodeSocks5Request(1, TSocksTarget{TSocks5AddrType::IPv6, Hex("01 02 03 04"), 80})
                   .has_value());
}

class Socks4RequestEncoding : public testing::TestWithParam<RequestCase> {};

TEST_P(Socks4RequestEncoding, WritesTheWireBytes) {
  // The user id is empty in every row, so it shows up only as its terminating 00.
  const auto request = EncodeSocks4Request(GetParam().command, GetParam().target, "");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(ToHex(*request), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Socks4RequestEncoding,
    testing::Values(RequestCase{"ConnectIPv4", 1, IPv4Target(Hex("01 02 03 04"), 80),
                                "04 01 00 50 01 02 03 04 00"},
                    RequestCase{"ConnectName4a", 1, NameTarget("abc", 80),
                                "04 01 00 50 00 00 00 01 00 61 62 63 00"},
                    // An IPv6 literal reaches a SOCKS4 server as 4a text.
                    RequestCase{"IPv6LiteralAsText", 1, NameTarget("::1", 443),
                                "04 01 01 BB 00 00 00 01 00 3A 3A 31 00"},
                    RequestCase{"Bind", 2, IPv4Target(Hex("0A 00 00 01"), 1080),
                                "04 02 04 38 0A 00 00 01 00"}),
    RowName<RequestCase>);

TEST(Socks4Request, UserIdGoesBeforeItsNullInBothForms) {
  EXPECT_EQ(ToHex(EncodeSocks4Request(1, IPv4Target(Hex("01 02 03 04"), 80), "joe").value()),
            "04 01 00 50 01 02 03 04 6A 6F 65 00");
  // Two terminated strings in a row: "joe" first, then the host name. Swapping them would make the
  // server look up the user id.
  EXPECT_EQ(ToHex(EncodeSocks4Request(1, NameTarget("h", 80), "joe").value()),
            "04 01 00 50 00 00 00 01 6A 6F 65 00 68 00");
}

TEST(Socks4Request, RefusesWhatTheWireCannotCarry) {
  // The length 3 keeps the zero byte and the "b" behind it. User id and name are both ended by a
  // zero on the wire, so an inner one would cut the field short.
  const std::string nulInside("a\0b", 3);
  EXPECT_FALSE(EncodeSocks4Request(1, IPv4Target(Hex("01 02 03 04"), 80), nulInside).has_value());
  EXPECT_FALSE(EncodeSocks4Request(1, NameTarget(nulInside, 80), "").has_value());
  // Sixteen bytes is the right size for IPv6, so the refusal here is due to the type and not to
  // the length.
  EXPECT_FALSE(
      EncodeSocks4Request(1, TSocksTarget{TSocks5AddrType::IPv6, std::string(16, '\0'), 80}, "")
          .has_value());
  EXPECT_FALSE(EncodeSocks4Request(1, IPv4Target(Hex("01 02"), 80), "").has_value());
}

// The fields after valid are compared only when valid is true; rows that must fail just fill them
// in. The SOCKS4 suite does not read type.
struct ReplyCase {
  const char* name;
  std::string bytes;
  bool valid;
  std::uint8_t code;
  TSocks5AddrType type;
  std::string address;
  std::uint16_t port;
};

class Socks5ReplyDecoding : public testing::TestWithParam<ReplyCase> {};

TEST_P(Socks5ReplyDecoding, Decodes) {
  const auto& param = GetParam();
  const auto reply = DecodeSocks5Reply(param.bytes);
  // Compares presence first, so a malformed reply that decodes anyway fails here.
  ASSERT_EQ(reply.has_value(), param.valid);
  if (!param.valid) return;
  EXPECT_EQ(reply->Code, param.code);
  EXPECT_EQ(reply->Type, param.type);
  EXPECT_EQ(ToHex(reply->Address), ToHex(param.address));
  EXPECT_EQ(reply->Port, param.port);
}

// In the Name row, 04 counts "host" and 00 35 is port 53. A refusal code still decodes, because
// reporting the code is the decoder's job and judging it is the caller's. IPv4MissingPort stops
// one byte short, with only half of the port.
INSTANTIATE_TEST_SUITE_P(
    Replies, Socks5ReplyDecoding,
    testing::Values(
        ReplyCase{"IPv4", Hex("05 00 00 01 0A 00 00 02 1F 90"), true, 0, TSocks5AddrType::IPv4,
                  Hex("0A 00 00 02"), 8080},
        ReplyCase{"Name", Hex("05 00 00 03 04 68 6F 73 74 00 35"), true, 0,
                  TSocks5AddrType::DomainName, "host", 53},
        ReplyCase{"EmptyName", Hex("05 00 00 03 00 12 34"), true, 0, TSocks5AddrType::DomainName,
                  "", 0x1234},
        ReplyCase{"IPv6", Hex("05 00 00 04 FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01 FF FF"),
                  true, 0, TSocks5AddrType::IPv6,
                  Hex("FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"), 65535},
        ReplyCase{"RefusedCodeStillDecodes", Hex("05 05 00 01 00 00 00 00 00 00"), true, 5,
                  TSocks5AddrType::IPv4, Hex("00 00 00 00"), 0},
        ReplyCase{"ReservedByteIgnored", Hex("05 00 7F 01 01 01 01 01 00 01"), true, 0,
                  TSocks5AddrType::IPv4, Hex("01 01 01 01"), 1},
        ReplyCase{"TrailingBytesIgnored", Hex("05 00 00 01 01 02 03 04 00 50 AA BB"), true, 0,
                  TSocks5AddrType::IPv4, Hex("01 02 03 04"), 80},
        ReplyCase{"WrongVersion", Hex("04 00 00 01 01 02 03 04 00 50"), false, 0, {}, "", 0},
        ReplyCase{"UnknownAddrType", Hex("05 00 00 02 01 02 03 04 00 50"), false, 0, {}, "", 0},
        ReplyCase{"ShortHeader", Hex("05 00 00"), false, 0, {}, "", 0},
        ReplyCase{"IPv4MissingPort", Hex("05 00 00 01 01 02 03 04 00"), false, 0, {}, "", 0},
        ReplyCase{"NameMissingLength", Hex("05 00 00 03"), false, 0, {}, "", 0},
        // The length byte promises more than came: must not read past the end.
        ReplyCase{"NameLongerThanReply", Hex("05 00 00 03 FF 61 62 00 50"), false, 0, {}, "", 0},
        ReplyCase{"IPv6Truncated", Hex("05 00 00 04 FE 80 00 00"), false, 0, {}, "", 0},
        ReplyCase{"Empty", "", false, 0, {}, "", 0}),
    RowName<ReplyCase>);

class Socks4ReplyDecoding : public testing::TestWithParam<ReplyCase> {};

TEST_P(Socks4ReplyDecoding, Decodes) {
  const auto& param = GetParam();
  const auto reply = DecodeSocks4Reply(param.bytes);
  ASSERT_EQ(reply.has_value(), param.valid);
  if (!param.valid) return;
  EXPECT_EQ(reply->Code, param.code);
  // A SOCKS4 reply has no type byte, so the decoder has to fill in IPv4 itself.
  EXPECT_EQ(reply->Type, TSocks5AddrType::IPv4);
  EXPECT_EQ(ToHex(reply->Address), ToHex(param.address));
  EXPECT_EQ(reply->Port, param.port);
}

// A reply is eight bytes: a zero where a request has its version, the code (5A is 90, granted),
// the port and the address.
INSTANTIATE_TEST_SUITE_P(
    Replies, Socks4ReplyDecoding,
    testing::Values(
        ReplyCase{"Granted", Hex("00 5A 00 50 01 02 03 04"), true, 90, {}, Hex("01 02 03 04"), 80},
        ReplyCase{"Rejected", Hex("00 5B 00 00 00 00 00 00"), true, 91, {}, Hex("00 00 00 00"), 0},
        ReplyCase{
            "IdentFailed", Hex("00 5C FF FF 0A 0B 0C 0D"), true, 92, {}, Hex("0A 0B 0C 0D"), 65535},
        ReplyCase{"VersionFourIsWrong", Hex("04 5A 00 50 01 02 03 04"), false, 0, {}, "", 0},
        ReplyCase{"SevenBytes", Hex("00 5A 00 50 01 02 03"), false, 0, {}, "", 0},
        ReplyCase{"Empty", "", false, 0, {}, "", 0}),
    RowName<ReplyCase>);

TEST(SocksReplyHelpers, AddressTypesAndSizes) {
  EXPECT_EQ(Socks5FixedAddressSize(0x01), 4u);
  EXPECT_EQ(Socks5FixedAddressSize(0x04), 16u);
  // A name brings its own length byte, so its type has no fixed size even though it is a known
  // type.
  EXPECT_FALSE(Socks5FixedAddressSize(0x03).has_value());
  EXPECT_FALSE(Socks5FixedAddressSize(0x02).has_value());
  EXPECT_FALSE(Socks5FixedAddressSize(0xFF).has_value());
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
  // end.
  for (int type = 0; type <= 0xFF; ++type) {
    const bool known = type == 1 || type == 3 || type == 4;
    EXPECT_EQ(IsSocks5AddrType(static_cast<std::uint8_t>(type)), known) << type;
  }
}

TEST(SocksReplyHelpers, PortRoundTripsMostSignificantFirst) {
  // 255 and 256 lie on either side of the carry into the high byte: 00 FF and 01 00. Swapped bytes
  // would show up there.
  for (const std::uint16_t port :
       std::initializer_list<std::uint16_t>{0, 1, 80, 255, 256, 443, 1080, 0x8000, 65535}) {
    const std::string bytes = EncodeSocksPort(port);
    ASSERT_EQ(bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), port >> 8);
    EXPECT_EQ(DecodeSocksPort(bytes), port);
  }
}

// A reply carries the same address block a request does, so every request
// target decodes back to itself when wrapped as a reply.
TEST(SocksReplyHelpers, RequestTargetsDecodeBackFromReplies) {
  const TSocksTarget targets[] = {
      IPv4Target(Hex("C0 A8 01 01"), 3128),
      NameTarget("example.test", 80),
      TSocksTarget{TSocks5AddrType::IPv6, std::string(15, '\0') + "\x01", 443},
  };
  for (const auto& target : targets) {
    const auto block = EncodeSocks5Target(target);
    ASSERT_TRUE(block.has_value());
    // The three bytes are version, success code and reserved byte. The encoded block starts with
    // the address type, just where a reply expects it.
    const auto reply = DecodeSocks5Reply(Hex("05 00 00") + *block);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Type, target.Type);
    EXPECT_EQ(reply->Address, target.Address);
    EXPECT_EQ(reply->Port, target.Port);
  }
}

}  // namespace
