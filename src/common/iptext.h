#pragma once
// IP addresses as text and as bytes.
//
// The tests decide which road a host text takes (IPv4 literal, IPv6 literal
// or a name for the resolver); the conversions build and read the address
// fields of proxy requests and replies. Nothing here touches the network.
// The dotted parts of an IPv4 text lose leading and trailing spaces (tabs
// stay), so " 1 . 2 .3. 4 " still counts as IPv4; an IPv6 text takes no
// blanks.

#include <array>
#include <cstdint>
#include <optional>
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

// Every text form of RFC 4291 section 2.2, and nothing else: eight groups
// of one to four hexadecimal digits joined by ":" ("1:2:3:4:5:6:7:8"), one
// "::" standing for one or more zero groups ("fe80::1", "1::", "::"), the
// last 32 bits optionally as a dotted IPv4 address without leading zeros
// ("::ffff:192.0.2.1"). The text may end in a numeric zone after "%"
// ("fe80::1%12"). No blanks, no second "::", no lone leading or trailing
// ":". The three IPv6 functions below accept exactly these texts.
bool IsIPv6Literal(std::string_view text);

// The four dotted values; a part that is not an octet gives 0. Meant for
// texts IsIPv4Literal accepts.
TIPv4Bytes IPv4TextToBytes(std::string_view text);

// The dotted decimal text of 4 bytes, without leading zeros: the one form
// of an IPv4 address that every reader takes the same way.
std::string IPv4BytesToText(const TIPv4Bytes& bytes);
// The same for 4 raw bytes as a proxy reply carries them; "" for another
// count.
std::string IPv4BytesText(std::string_view bytes);

// The eight groups of an IPv6 text written out, without "::": the groups
// as written, the zero groups a "::" stands for as "0", a dotted IPv4 tail
// as its two groups in hexadecimal, the zone kept ("fe80::1%3" ->
// "fe80:0:0:0:0:0:0:1%3"). "" for a text IsIPv6Literal refuses.
std::string ExpandIPv6Text(std::string_view text);

// The 16 bytes of an IPv6 text (a zone names a local interface and adds
// none); all zero for a text IsIPv6Literal refuses.
TIPv6Bytes IPv6TextToBytes(std::string_view text);

// Lowercase text of 16 bytes, the longest run of zero groups (the first of
// equally long runs, even a single group) written as "::"; all zero gives
// "::0".
std::string IPv6BytesToText(const TIPv6Bytes& bytes);

// ---- comparing addresses -----------------------------------------------------

// The 16 bytes of an IP address text of any form, an IPv4 address as its
// IPv4-mapped IPv6 form ("1.2.3.4" -> ::ffff:1.2.3.4). Blanks around the
// text and brackets around the address are allowed, blanks inside an IPv4
// text are not; std::nullopt for any text that is no IP address.
std::optional<TIPv6Bytes> AddressTextToBytes(std::string_view text);

// Whether two address texts name the same IP address: IPv4 and IPv6 in any
// of their text forms, an IPv4-mapped IPv6 address equal to its IPv4 one.
// Texts that are no IP address never match.
bool SameAddress(std::string_view a, std::string_view b);

// Whether `address` occurs in the text as an address of its own (between
// separators, possibly with a ":port" or in brackets), not as part of a
// longer number: "1.2.3.4" is in "for=1.2.3.4:80, 5.6.7.8" but not in
// "11.2.3.45".
bool TextNamesAddress(std::string_view text, std::string_view address);
