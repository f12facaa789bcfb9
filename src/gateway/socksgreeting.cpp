#include "gateway/socksgreeting.h"

#include <arpa/inet.h>

#include <array>

namespace {

std::uint8_t Byte(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

}  // namespace

TSocksGreeting ReadSocksGreeting(std::string_view bytes) {
  TSocksGreeting greeting;
  if (bytes.empty()) return greeting;
  if (Byte(bytes, 0) != 5) {
    greeting.State = SocksReadState::Bad;
    return greeting;
  }
  if (bytes.size() < 2) return greeting;
  const std::size_t count = Byte(bytes, 1);
  if (count == 0) {
    greeting.State = SocksReadState::Bad;
    return greeting;
  }
  if (bytes.size() < 2 + count) return greeting;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t method = Byte(bytes, 2 + i);
    greeting.OffersNoAuth = greeting.OffersNoAuth || method == 0x00;
    greeting.OffersUserPass = greeting.OffersUserPass || method == 0x02;
  }
  greeting.State = SocksReadState::Done;
  greeting.Consumed = 2 + count;
  return greeting;
}

TSocksUserPass ReadSocksUserPass(std::string_view bytes) {
  TSocksUserPass auth;
  if (bytes.empty()) return auth;
  if (Byte(bytes, 0) != 1) {
    auth.State = SocksReadState::Bad;
    return auth;
  }
  if (bytes.size() < 2) return auth;
  const std::size_t userLength = Byte(bytes, 1);
  if (bytes.size() < 3 + userLength) return auth;
  const std::size_t passLength = Byte(bytes, 2 + userLength);
  if (bytes.size() < 3 + userLength + passLength) return auth;
  auth.User = std::string(bytes.substr(2, userLength));
  auth.Password = std::string(bytes.substr(3 + userLength, passLength));
  auth.State = SocksReadState::Done;
  auth.Consumed = 3 + userLength + passLength;
  return auth;
}

TSocksRequest ReadSocksRequest(std::string_view bytes) {
  TSocksRequest request;
  if (bytes.empty()) return request;
  if (Byte(bytes, 0) != 5 || (bytes.size() >= 3 && Byte(bytes, 2) != 0)) {
    request.State = SocksReadState::Bad;
    return request;
  }
  if (bytes.size() < 5) return request;
  request.Command = Byte(bytes, 1);
  std::size_t addressEnd = 0;
  const std::uint8_t type = Byte(bytes, 3);
  switch (type) {
    case 1:
      addressEnd = 4 + 4;
      break;
    case 4:
      addressEnd = 4 + 16;
      break;
    case 3:
      addressEnd = 5 + Byte(bytes, 4);
      break;
    default:
      // The length of an unknown address is unknown: nothing after it can
      // be read, so the request is refused as it stands.
      request.State = SocksReadState::Done;
      request.Consumed = bytes.size();
      request.Refusal = kSocksReplyAddressNotSupported;
      return request;
  }
  if (bytes.size() < addressEnd + 2) return request;
  if (type == 1 || type == 4) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    const int family = type == 1 ? AF_INET : AF_INET6;
    if (::inet_ntop(family, bytes.data() + 4, text.data(), text.size()) == nullptr) {
      request.State = SocksReadState::Bad;
      return request;
    }
    request.Host = text.data();
  } else {
    request.Host = std::string(bytes.substr(5, Byte(bytes, 4)));
    // An empty name, or one holding a byte no name may hold, names nothing
    // the upstream could reach.
    bool plain = !request.Host.empty();
    for (const char c : request.Host) {
      const auto u = static_cast<unsigned char>(c);
      plain = plain && u > 0x20 && u < 0x7f;
    }
    if (!plain) request.Refusal = kSocksReplyHostUnreachable;
  }
  request.Port =
      static_cast<std::uint16_t>(Byte(bytes, addressEnd) << 8 | Byte(bytes, addressEnd + 1));
  request.State = SocksReadState::Done;
  request.Consumed = addressEnd + 2;
  if (request.Refusal == kSocksReplySucceeded && request.Command != 1)
    request.Refusal = kSocksReplyCommandNotSupported;
  return request;
}

std::string SocksReply(std::uint8_t code) {
  return std::string{
      '\x05', static_cast<char>(code), '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00',
      '\x00'};
}
