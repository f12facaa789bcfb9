#pragma once
// ASCII letters and hexadecimal digits, read the same way by every layer.
//
// Names in protocols and files (header names, schemes, settings keys,
// option values) compare without regard to case in ASCII only: a byte
// outside A-Z / a-z is never folded, whatever the process locale says, so
// a name matches on every machine alike and UTF-8 bytes pass untouched.

#include <string>
#include <string_view>

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string LowerAsciiText(std::string_view text);
std::string UpperAsciiText(std::string_view text);

// Same length, and the same bytes once A-Z are folded.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);

// 0 to 15 for 0-9, a-f, A-F; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
