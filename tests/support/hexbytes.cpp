/*
 * Turns hex text into raw bytes and back; digits pair up across whatever stands between them, and
 * an odd last digit is dropped.
 */
#include "support/hexbytes.h"

namespace zentrelix::test {

std::string Hex(std::string_view text) {
  std::string bytes;
  int nibbles = 0;
  int value = 0;
  for (const char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) continue;
    value = value * 16 + digit;
    if (++nibbles == 2) {
      bytes += static_cast<char>(value);
      nibbles = 0;
      value = 0;
    }
  }
  return bytes;
}

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    if (!text.empty()) text += ' ';
    // Where char is signed, a byte such as 0xF0 would be negative without the cast, and its shift
    // would index before kDigits.
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace zentrelix::test
