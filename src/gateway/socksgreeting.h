#pragma once
// The SOCKS5 front's readers (RFC 1928, RFC 1929): pure functions over the
// bytes a client has sent so far, each capped (gatewaylimits.h). Each says
// whether its message is complete, how many bytes it took, and what it
// holds; a message that is no SOCKS5 is Bad, and the front closes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class SocksReadState : std::uint8_t { Incomplete, Bad, Done };

// The reply codes the front sends (RFC 1928 §6).
inline constexpr std::uint8_t kSocksReplySucceeded = 0x00;
inline constexpr std::uint8_t kSocksReplyGeneralFailure = 0x01;
inline constexpr std::uint8_t kSocksReplyHostUnreachable = 0x04;
inline constexpr std::uint8_t kSocksReplyConnectionRefused = 0x05;
inline constexpr std::uint8_t kSocksReplyTtlExpired = 0x06;
inline constexpr std::uint8_t kSocksReplyCommandNotSupported = 0x07;
inline constexpr std::uint8_t kSocksReplyAddressNotSupported = 0x08;

struct TSocksGreeting {
  SocksReadState State = SocksReadState::Incomplete;
  std::size_t Consumed = 0;
  bool OffersNoAuth = false;
  bool OffersUserPass = false;
};

// VER NMETHODS METHODS...
TSocksGreeting ReadSocksGreeting(std::string_view bytes);

struct TSocksUserPass {
  SocksReadState State = SocksReadState::Incomplete;
  std::size_t Consumed = 0;
  std::string User;
  std::string Password;
};

// VER(1) ULEN UNAME PLEN PASSWD
TSocksUserPass ReadSocksUserPass(std::string_view bytes);

struct TSocksRequest {
  SocksReadState State = SocksReadState::Incomplete;
  std::size_t Consumed = 0;
  std::uint8_t Command = 0;
  // Complete, but not to be served: the reply code to refuse it with
  // (kSocksReplySucceeded when it may be served).
  std::uint8_t Refusal = kSocksReplySucceeded;
  // An IPv4 or IPv6 address in text (IPv6 without brackets) or the name
  // as the client sent it.
  std::string Host;
  std::uint16_t Port = 0;
};

// VER CMD RSV ATYP DST.ADDR DST.PORT; only CONNECT (1) is served.
TSocksRequest ReadSocksRequest(std::string_view bytes);

// A reply with the given code and an empty IPv4 bound address.
std::string SocksReply(std::uint8_t code);
