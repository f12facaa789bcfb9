#pragma once
// IP addresses as text and as bytes.
//
// The tests decide which road a host text takes (IPv4 literal, IPv6 literal
// or a name for the resolver); the conversions build and read the address
// fields of proxy requests and replies. Nothing here touches the network.
// Parts of a text are split at their delimiter and lose leading and
// trailing spaces (tabs stay), so " 1 . 2 .3. 4 " still counts as IPv4.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// 4 bytes, the first dotted part first.
using TIPv4Bytes = std::array<std::uint8_t, 4>;
// 16 bytes: 8 groups of 16 bits, each most significant byte first.
using TIPv6Bytes = std::array<std::uint8_t, 16>;

// Not empty, decimal digits only (any leading zeros), value at most 255.
bool IsOctetText(std::string_view text);

// Four octet texts joined by ".".
bool IsIPv4Literal(std::string_view text);

// Up to eight hexadecimal groups of at most FFFF joined by ":", with at most
// one "::"; the last group may carry a numeric zone ("fe80::1%12"). "::"
// alone is accepted; a dotted IPv4 tail, a text ending in "::" and a single
// group without a colon are not.
bool IsIPv6Literal(std::string_view text);

// The four dotted values; a part that is not an octet gives 0. Meant for
// texts IsIPv4Literal accepts.
TIPv4Bytes IPv4TextToBytes(std::string_view text);

// The dotted decimal text of 4 bytes, without leading zeros: the one form
// of an IPv4 address that every reader takes the same way.
std::string IPv4BytesToText(const TIPv4Bytes& bytes);

// Writes out the "::" of an IPv6 text as zero groups: "fe80::1" ->
// "fe80:0:0:0:0:0:0:1". A text without "::" comes back unchanged; an empty
// text, or one with more than seven colons, gives "".
std::string ExpandIPv6Text(std::string_view text);

// The 16 bytes of an IPv6 text; all zero for a text that cannot be read
// (more than eight groups, a non-hexadecimal group, a zone suffix).
TIPv6Bytes IPv6TextToBytes(std::string_view text);

// Lowercase text of 16 bytes, the longest run of zero groups (the first of
// equally long runs, even a single group) written as "::"; all zero gives
// "::0".
std::string IPv6BytesToText(const TIPv6Bytes& bytes);
