#pragma once
// Wire formats of SOCKS5 (RFC 1928, with the RFC 1929 user name/password
// method), SOCKS4 and SOCKS4a. Pure byte work: nothing here touches a socket,
// so every decoder can be fed arbitrary bytes (see fuzz/fuzz_socks_reply.cpp).
//
// Multi-byte numbers go most significant byte first. Text fields travel as
// their 8-bit bytes; a length byte always counts the bytes actually sent, so a
// field that does not fit in one byte is refused, never cut.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class TSocksVersion : std::uint8_t {
  V4 = 0x04,
  V5 = 0x05,
};

// SOCKS5 authentication methods (RFC 1928 section 3).
enum class TSocksMethod : std::uint8_t {
  NoAuth = 0x00,
  UserPass = 0x02,
  NoAcceptable = 0xFF,
};

enum class TSocksCommand : std::uint8_t {
  Connect = 0x01,
  Bind = 0x02,
};

// SOCKS5 address types (RFC 1928 section 5).
enum class TSocks5AddrType : std::uint8_t {
  IPv4 = 0x01,
  DomainName = 0x03,
  IPv6 = 0x04,
};

// Version byte of the RFC 1929 sub-negotiation.
inline constexpr std::uint8_t kSocksUserPassVersion = 0x01;
// A SOCKS4 reply starts with a null version byte, not 04.
inline constexpr std::uint8_t kSocks4ReplyVersion = 0x00;
// Reply codes taken as success: 00 (SOCKS5 succeeded) and 90 (SOCKS4 granted).
// Either is accepted from either version.
inline constexpr std::uint8_t kSocks5Succeeded = 0;
inline constexpr std::uint8_t kSocks4Granted = 90;
// The largest value a length byte can state.
inline constexpr std::size_t kSocksMaxFieldLength = 255;
// Fixed sizes of the replies and their parts.
inline constexpr std::size_t kSocks4ReplySize = 8;
inline constexpr std::size_t kSocks5ReplyHeaderSize = 4;
inline constexpr std::size_t kSocksMethodChoiceSize = 2;
inline constexpr std::size_t kSocksUserPassReplySize = 2;
inline constexpr std::size_t kSocksPortSize = 2;

// A request target, already classified by the caller. Address holds the
// 4 raw bytes of an IPv4 address, the 16 raw bytes of an IPv6 address, or
// the 8-bit text of a host name.
struct TSocksTarget {
  TSocks5AddrType Type = TSocks5AddrType::IPv4;
  std::string Address;
  std::uint16_t Port = 0;
};

// A decoded reply. Address is in the same form as in TSocksTarget.
struct TSocksReply {
  std::uint8_t Code = 0;
  TSocks5AddrType Type = TSocks5AddrType::IPv4;
  std::string Address;
  std::uint16_t Port = 0;
};

// ---- SOCKS5 opening stage -------------------------------------------------

// Greeting, client to server:
//   +-----+----------+----------+
//   | VER | NMETHODS | METHODS  |
//   | 05  |    1     | 1 to 255 |
//   +-----+----------+----------+
// Without credentials: 05 01 00. With: 05 02 02 00 (user name/password is
// offered first, no authentication second).
std::string EncodeSocks5Greeting(bool offerUserPass);

// Method choice, server to client:
//   +-----+--------+
//   | VER | METHOD |
//   | 05  |   1    |
//   +-----+--------+
// The chosen method byte, or nullopt when fewer than 2 bytes came or the
// version is not 05.
std::optional<std::uint8_t> DecodeSocks5MethodChoice(std::string_view reply);

// RFC 1929 request, client to server:
//   +-----+------+----------+------+----------+
//   | VER | ULEN |  UNAME   | PLEN |  PASSWD  |
//   | 01  |  1   | 0 to 255 |  1   | 0 to 255 |
//   +-----+------+----------+------+----------+
// nullopt when the user name or the password is longer than 255 bytes.
std::optional<std::string> EncodeSocks5UserPass(std::string_view user, std::string_view password);

// RFC 1929 reply, server to client:
//   +-----+--------+
//   | VER | STATUS |
//   |  1  |   1    |
//   +-----+--------+
// Accepted when 2 bytes came and STATUS is 00. VER is not checked: servers
// answer it with 01 or 05 alike.
bool Socks5UserPassAccepted(std::string_view reply);

// ---- Requests --------------------------------------------------------------

// Address and port part of a SOCKS5 request or reply:
//   +------+----------+----------+
//   | ATYP | DST.ADDR | DST.PORT |
//   |  1   | Variable |    2     |
//   +------+----------+----------+
// ATYP 01: 4 bytes; 04: 16 bytes; 03: one length byte, then the name.
// nullopt when a name is longer than 255 bytes or a raw address has the
// wrong size for its type.
std::optional<std::string> EncodeSocks5Target(const TSocksTarget& target);

// SOCKS5 request, client to server:
//   +-----+-----+-------+------+----------+----------+
//   | VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
//   | 05  |  1  |  00   |  1   | Variable |    2     |
//   +-----+-----+-------+------+----------+----------+
std::optional<std::string> EncodeSocks5Request(std::uint8_t command, const TSocksTarget& target);

// SOCKS4 request (IPv4 target), client to server:
//   +----+----+---------+---------+--------+------+
//   | VN | CD | DSTPORT |  DSTIP  | USERID | NULL |
//   | 04 |  1 |    2    |    4    |   n    |  00  |
//   +----+----+---------+---------+--------+------+
// SOCKS4a (host name target): DSTIP is 0.0.0.1 and the name follows the
// user id's null, itself ended by a null:
//   | 04 | CD | DSTPORT | 00 00 00 01 | USERID | 00 | HOSTNAME | 00 |
// A SOCKS4 request cannot carry an IPv6 address; the caller sends an IPv6
// literal as its text in the SOCKS4a form. nullopt for an IPv6 target, for a
// raw IPv4 address that is not 4 bytes, and for a user id or host name with
// a null byte inside, which would end the field early on the server and let
// the rest of it be read as the next field.
std::optional<std::string> EncodeSocks4Request(std::uint8_t command, const TSocksTarget& target,
                                               std::string_view userId);

// ---- Replies ---------------------------------------------------------------

// Size of the address field that follows a SOCKS5 reply header of the given
// address type: 4 for IPv4, 16 for IPv6. nullopt for a domain name (whose
// length comes in the next byte) and for unknown types.
std::optional<std::size_t> Socks5FixedAddressSize(std::uint8_t addrType);

// Whether the byte is one of the three SOCKS5 address types.
bool IsSocks5AddrType(std::uint8_t addrType);

// SOCKS4 reply, server to client:
//   +----+----+---------+---------+
//   | VN | CD | DSTPORT |  DSTIP  |
//   | 00 |  1 |    2    |    4    |
//   +----+----+---------+---------+
// CD 90 is granted, 91 rejected, 92 and 93 identd failures.
// nullopt when fewer than 8 bytes came or VN is not 00. Extra bytes are ignored.
std::optional<TSocksReply> DecodeSocks4Reply(std::string_view reply);

// SOCKS5 reply, server to client:
//   +-----+-----+-------+------+----------+----------+
//   | VER | REP |  RSV  | ATYP | BND.ADDR | BND.PORT |
//   | 05  |  1  |  any  |  1   | Variable |    2     |
//   +-----+-----+-------+------+----------+----------+
// nullopt when VER is not 05, ATYP is unknown or the bytes end before the
// port. Extra bytes are ignored.
std::optional<TSocksReply> DecodeSocks5Reply(std::string_view reply);

// The port written as 2 bytes, most significant first, and read back.
std::string EncodeSocksPort(std::uint16_t port);
std::uint16_t DecodeSocksPort(std::string_view twoBytes);
