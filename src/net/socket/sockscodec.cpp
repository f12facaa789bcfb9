/*
 * Turns SOCKS requests into bytes and server replies back into fields, without any state or I/O.
 * Encoders build a string front to back and give nullopt when a field does not fit the format, so
 * no partial message gets out. Decoders check the size before they index, and report a malformed
 * reply as nullopt but a server's refusal as an ordinary decoded code. The SOCKS5 request is
 * layered: the port encoder feeds the target encoder, which feeds the request encoder.
 */
#include "net/socket/sockscodec.h"

namespace {

constexpr char ToChar(std::uint8_t value) { return static_cast<char>(value); }

template <typename Enum>
constexpr char WireByte(Enum value) {
  return static_cast<char>(static_cast<std::uint8_t>(value));
}

// Goes through unsigned char so that a byte such as 0xFF reads as 255 and not as -1 where char is
// signed. The index is not checked; callers test the size first.
std::uint8_t ByteAt(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

// The length byte of a text field, or nullopt when the field cannot be
// expressed by one byte.
std::optional<char> LengthByte(std::string_view field) {
  // An empty field is valid and gives a length byte of 0.
  if (field.size() > kSocksMaxFieldLength) return std::nullopt;
  return ToChar(static_cast<std::uint8_t>(field.size()));
}

}  // namespace

// Shifting instead of copying memory keeps the order independent of the host: 8080 is 0x1F90 and
// gives 1F 90.
std::string EncodeSocksPort(std::uint16_t port) {
  std::string bytes;
  bytes += ToChar(static_cast<std::uint8_t>(port >> 8));
  bytes += ToChar(static_cast<std::uint8_t>(port & 0xFF));
  return bytes;
}

std::uint16_t DecodeSocksPort(std::string_view twoBytes) {
  // Short input gives 0, which cannot be told from a real port 0, so callers that care check the
  // size beforehand.
  if (twoBytes.size() < kSocksPortSize) return 0;
  return static_cast<std::uint16_t>((ByteAt(twoBytes, 0) << 8) | ByteAt(twoBytes, 1));
}

std::string EncodeSocks5Greeting(bool offerUserPass) {
  std::string bytes;
  bytes += WireByte(TSocksVersion::V5);
  if (offerUserPass) {
    // This count must equal the number of method bytes appended after it, or the server misreads
    // where the greeting ends.
    bytes += ToChar(2);
    bytes += WireByte(TSocksMethod::UserPass);
  } else {
    bytes += ToChar(1);
  }
  bytes += WireByte(TSocksMethod::NoAuth);
  return bytes;
}

std::optional<std::uint8_t> DecodeSocks5MethodChoice(std::string_view reply) {
  if (reply.size() < kSocksMethodChoiceSize) return std::nullopt;
  if (reply[0] != WireByte(TSocksVersion::V5)) return std::nullopt;
  // The byte is returned as received, including FF and methods that were never offered; judging it
  // is left to the caller.
  return ByteAt(reply, 1);
}

std::optional<std::string> EncodeSocks5UserPass(std::string_view user, std::string_view password) {
  const auto userLength = LengthByte(user);
  const auto passwordLength = LengthByte(password);
  if (!userLength || !passwordLength) return std::nullopt;
  std::string bytes;
  // The 3 covers the version byte and the two length bytes: "user" with "pw" makes 3 + 4 + 2 = 9
  // bytes.
  bytes.reserve(3 + user.size() + password.size());
  bytes += ToChar(kSocksUserPassVersion);
  bytes += *userLength;
  bytes += user;
  bytes += *passwordLength;
  bytes += password;
  return bytes;
}

bool Socks5UserPassAccepted(std::string_view reply) {
  // The size test must stay first, as it guards the access to the second byte.
  return reply.size() >= kSocksUserPassReplySize && reply[1] == 0;
}

// Only a name carries a length byte, because the type already fixes the size of a raw address. For
// example.com and port 443 the result is 03 0B, the 11 letters, then 01 BB, 15 bytes in all.
std::optional<std::string> EncodeSocks5Target(const TSocksTarget& target) {
  std::string bytes;
  bytes += WireByte(target.Type);
  switch (target.Type) {
    case TSocks5AddrType::IPv4:
      if (target.Address.size() != 4) return std::nullopt;
      break;
    case TSocks5AddrType::IPv6:
      if (target.Address.size() != 16) return std::nullopt;
      break;
    case TSocks5AddrType::DomainName: {
      const auto length = LengthByte(target.Address);
      if (!length) return std::nullopt;
      bytes += *length;
      break;
    }
    default:
      return std::nullopt;
  }
  bytes += target.Address;
  bytes += EncodeSocksPort(target.Port);
  return bytes;
}

std::optional<std::string> EncodeSocks5Request(std::uint8_t command, const TSocksTarget& target) {
  auto encodedTarget = EncodeSocks5Target(target);
  if (!encodedTarget) return std::nullopt;
  std::string bytes;
  bytes += WireByte(TSocksVersion::V5);
  bytes += ToChar(command);
  bytes += ToChar(0);  // RSV
  bytes += *encodedTarget;
  return bytes;
}

std::optional<std::string> EncodeSocks4Request(std::uint8_t command, const TSocksTarget& target,
                                               std::string_view userId) {
  // Checked for both target forms, since the user id is ended by a null in each.
  if (userId.find('\0') != std::string_view::npos) return std::nullopt;
  std::string bytes;
  bytes += WireByte(TSocksVersion::V4);
  bytes += ToChar(command);
  // SOCKS4 puts the port before the address, the reverse of SOCKS5, so EncodeSocks5Target cannot
  // be reused here.
  bytes += EncodeSocksPort(target.Port);
  switch (target.Type) {
    case TSocks5AddrType::IPv4:
      if (target.Address.size() != 4) return std::nullopt;
      bytes += target.Address;
      bytes += userId;
      bytes += ToChar(0);
      return bytes;
    case TSocks5AddrType::DomainName:
      if (target.Address.find('\0') != std::string::npos) return std::nullopt;
      // 0.0.0.1: an address no host can have, which tells a SOCKS4a
      // server that a host name follows the user id.
      bytes += std::string_view("\0\0\0\1", 4);
      bytes += userId;
      bytes += ToChar(0);
      bytes += target.Address;
      bytes += ToChar(0);
      return bytes;
    default:
      return std::nullopt;
  }
}

bool IsSocks5AddrType(std::uint8_t addrType) {
  return addrType == static_cast<std::uint8_t>(TSocks5AddrType::IPv4) ||
         addrType == static_cast<std::uint8_t>(TSocks5AddrType::DomainName) ||
         addrType == static_cast<std::uint8_t>(TSocks5AddrType::IPv6);
}

std::optional<std::size_t> Socks5FixedAddressSize(std::uint8_t addrType) {
  // The cast is well defined for any byte because the enum has a fixed underlying type; unlisted
  // values land in default.
  switch (static_cast<TSocks5AddrType>(addrType)) {
    case TSocks5AddrType::IPv4:
      return 4;
    case TSocks5AddrType::IPv6:
      return 16;
    default:
      return std::nullopt;
  }
}

std::optional<TSocksReply> DecodeSocks4Reply(std::string_view reply) {
  if (reply.size() < kSocks4ReplySize) return std::nullopt;
  if (ByteAt(reply, 0) != kSocks4ReplyVersion) return std::nullopt;
  TSocksReply decoded;
  // The code is stored unjudged, so a rejected request still decodes to a value.
  decoded.Code = ByteAt(reply, 1);
  decoded.Type = TSocks5AddrType::IPv4;
  decoded.Port = DecodeSocksPort(reply.substr(2, 2));
  decoded.Address = std::string(reply.substr(4, 4));
  return decoded;
}

std::optional<TSocksReply> DecodeSocks5Reply(std::string_view reply) {
  if (reply.size() < kSocks5ReplyHeaderSize) return std::nullopt;
  if (reply[0] != WireByte(TSocksVersion::V5)) return std::nullopt;
  const std::uint8_t addrType = ByteAt(reply, 3);
  if (!IsSocks5AddrType(addrType)) return std::nullopt;

  // Marks where the address itself begins: offset 4 for raw addresses, 5 once a name's length byte
  // has been stepped over.
  std::size_t addressStart = kSocks5ReplyHeaderSize;
  std::size_t addressSize = 0;
  if (const auto fixed = Socks5FixedAddressSize(addrType)) {
    addressSize = *fixed;
  } else {
    // Domain name: one length byte, then the name.
    if (reply.size() < kSocks5ReplyHeaderSize + 1) return std::nullopt;
    addressSize = ByteAt(reply, kSocks5ReplyHeaderSize);
    addressStart += 1;
  }
  // Covers both substr calls and the port below. An IPv4 reply needs 4 + 4 + 2 = 10 bytes, a
  // five-letter name 5 + 5 + 2 = 12. A name of length 0 passes and gives an empty Address.
  if (reply.size() < addressStart + addressSize + kSocksPortSize) return std::nullopt;

  TSocksReply decoded;
  decoded.Code = ByteAt(reply, 1);
  decoded.Type = static_cast<TSocks5AddrType>(addrType);
  decoded.Address = std::string(reply.substr(addressStart, addressSize));
  decoded.Port = DecodeSocksPort(reply.substr(addressStart + addressSize, kSocksPortSize));
  return decoded;
}
