#include "net/socket/base64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The byte as an unsigned 32-bit value, so that shifting it into a group
// stays unsigned.
std::uint32_t Octet(std::string_view bytes, std::size_t index) {
  return static_cast<std::uint8_t>(bytes[index]);
}

}  // namespace

// Every 3 input bytes become 4 output characters of 6 bits each:
//
//   byte 0           byte 1           byte 2
//   7 6 5 4 3 2 1 0  7 6 5 4 3 2 1 0  7 6 5 4 3 2 1 0
//   [  char 0  ][  char 1   ][   char 2  ][  char 3  ]
//
// A short last group is padded with "=" to four characters.
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (Octet(bytes, i) << 16) | (Octet(bytes, i + 1) << 8) | Octet(bytes, i + 2);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    const std::uint32_t group = Octet(bytes, i) << 16;
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += "==";
  } else if (left == 2) {
    const std::uint32_t group = (Octet(bytes, i) << 16) | (Octet(bytes, i + 1) << 8);
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += '=';
  }
  return out;
}
