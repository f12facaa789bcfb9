/*
 * Checks IPv4 and IPv6 address text and converts it to bytes and back. Reading cuts the text at
 * its separators with Fetch and checks each part as a decimal octet or a hexadecimal word. The
 * literal tests answer yes or no, while the converters signal no error: a bad IPv4 part becomes 0
 * and unreadable IPv6 text gives all zero bytes. IPv6 text is expanded to explicit zero groups
 * before it is parsed, and writing shortens the longest zero run again.
 */
#include "net/socket/iptext.h"

#include <cstddef>

namespace {

constexpr std::size_t kIPv6Groups = 8;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Takes the text before the first `delimiter` out of `rest` (all of it when
// there is none); both the part and what remains lose their outer blanks.
std::string_view Fetch(std::string_view& rest, char delimiter) {
  std::string_view part;
  const std::size_t at = rest.find(delimiter);
  if (at == std::string_view::npos) {
    part = rest;
    // Emptying the rest is what ends the callers' loops after the last part.
    rest = {};
  } else {
    part = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  rest = TrimBlanks(rest);
  return TrimBlanks(part);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One or more hexadecimal digits, value at most FFFF; leading zeros allowed,
// so the length alone says nothing and the value is checked as it grows.
bool ParseHexWord(std::string_view text, std::uint16_t& value) {
  if (text.empty()) return false;
  unsigned acc = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    acc = acc * 16 + static_cast<unsigned>(digit);
    // Checking inside the loop also keeps a long digit string from overflowing the accumulator.
    if (acc > 0xFFFF) return false;
  }
  value = static_cast<std::uint16_t>(acc);
  return true;
}

// Decimal digits only, value at most 255, leading zeros allowed: "007" gives 7, while "256" fails
// on its last digit. The output is written only on success.
bool ParseOctet(std::string_view text, std::uint8_t& value) {
  if (text.empty()) return false;
  unsigned acc = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + static_cast<unsigned>(c - '0');
    if (acc > 255) return false;
  }
  value = static_cast<std::uint8_t>(acc);
  return true;
}

}  // namespace

bool IsOctetText(std::string_view text) {
  std::uint8_t ignored = 0;
  return ParseOctet(text, ignored);
}

bool IsIPv4Literal(std::string_view text) {
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    if (!IsOctetText(Fetch(rest, '.'))) return false;
  }
  // The rest is tested whole, not fetched, so a fifth part fails: in "1.2.3.4.5" it is "4.5", and
  // the dot is no digit.
  return IsOctetText(rest);
}

bool IsIPv6Literal(std::string_view text) {
  // The loop accepts text only on a final part that holds digits, which "::" lacks.
  if (text == "::") return true;
  std::string_view rest = text;
  int parts = 0;
  int empties = 0;
  bool first = true;
  // Set only once the last part has passed, so each break leaves the answer false.
  bool answer = false;
  while (!rest.empty()) {
    std::string_view part = Fetch(rest, ':');
    // The first part is exempt because a leading "::" yields two empty parts: "::1" splits into
    // "", "" and "1" and must count as one gap.
    if (!first && part.empty()) ++empties;
    first = false;
    // A second "::" would leave the position of the zero groups open.
    if (empties > 1) break;
    ++parts;
    if (part.empty()) continue;
    if (parts > static_cast<int>(kIPv6Groups)) break;
    std::uint16_t ignored = 0;
    if (rest.empty()) {
      // Only the last group may carry a zone, and only a numeric one.
      const std::size_t percent = part.find('%');
      const std::string_view zone = percent == std::string_view::npos ? part : part.substr(percent + 1);
      if (percent != std::string_view::npos) part = part.substr(0, percent);
      if (!ParseHexWord(zone, ignored)) break;
    }
    if (!ParseHexWord(part, ignored)) break;
    // A lone group without any colon is a number, not an address.
    if (rest.empty() && !(parts == 1 && empties == 0)) answer = true;
  }
  return answer;
}

TIPv4Bytes IPv4TextToBytes(std::string_view text) {
  TIPv4Bytes bytes{};
  std::string_view rest = text;
  for (std::uint8_t& byte : bytes) {
    std::uint8_t value = 0;
    // Missing parts are fetched as empty and also become 0, so "10.1" gives 10.1.0.0. Text after
    // the fourth part is ignored.
    byte = ParseOctet(Fetch(rest, '.'), value) ? value : 0;
  }
  return bytes;
}

std::string IPv4BytesToText(const TIPv4Bytes& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(bytes[i]);
  }
  return text;
}

std::string ExpandIPv6Text(std::string_view text) {
  if (text.empty()) return {};
  std::size_t colons = 0;
  for (char c : text) {
    if (c == ':') ++colons;
  }
  // Eight groups have seven colons between them. The bound also keeps the unsigned subtraction
  // below from wrapping.
  if (colons > kIPv6Groups - 1) return {};
  std::string padded(text);
  // A zero at an open end gives "::" a group on both sides; the colon count taken above stays
  // valid.
  if (padded.front() == ':') padded.insert(padded.begin(), '0');
  if (padded.back() == ':') padded.push_back('0');
  std::string filler;
  // For "fe80::1" there are 2 colons, so 6 zero groups are filled in, which makes 8 with the two
  // written ones.
  for (std::size_t i = 0; i < kIPv6Groups - colons; ++i) filler += ":0";
  filler += ':';
  std::string result;
  std::size_t from = 0;
  for (std::size_t at = padded.find("::"); at != std::string::npos; at = padded.find("::", from)) {
    result.append(padded, from, at - from);
    result += filler;
    from = at + 2;
  }
  result.append(padded, from, std::string::npos);
  return result;
}

TIPv6Bytes IPv6TextToBytes(std::string_view text) {
  const TIPv6Bytes zero{};
  std::array<std::uint16_t, kIPv6Groups> groups{};
  const std::string expanded = ExpandIPv6Text(text);
  if (expanded.empty()) return zero;
  std::string_view rest = expanded;
  std::size_t index = 0;
  while (!rest.empty()) {
    if (index >= kIPv6Groups) return zero;
    const std::string_view part = Fetch(rest, ':');
    // Reading stops here with the groups so far kept and the others zero.
    if (part == "@") break;
    if (part.empty()) {
      groups[index] = 0;
    } else if (!ParseHexWord(part, groups[index])) {
      // One bad group discards the whole address, including groups already read.
      return zero;
    }
    ++index;
  }
  TIPv6Bytes bytes{};
  for (std::size_t i = 0; i < kIPv6Groups; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return bytes;
}

std::string IPv6BytesToText(const TIPv6Bytes& bytes) {
  std::array<unsigned, kIPv6Groups> groups{};
  for (std::size_t i = 0; i < kIPv6Groups; ++i) {
    groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  }
  // The longest run of zero groups; the first of equally long runs.
  std::size_t runStart = 0;
  std::size_t runLength = 0;
  for (std::size_t i = 0; i < kIPv6Groups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < kIPv6Groups && groups[end] == 0) ++end;
    // Strictly greater, so that an equally long later run does not replace the first.
    if (end - i > runLength) {
      runStart = i;
      runLength = end - i;
    }
    i = end;
  }
  if (runLength == kIPv6Groups) return "::0";

  static constexpr char kHex[] = "0123456789abcdef";
  auto appendGroup = [](std::string& out, unsigned value) {
    char digits[4];
    int count = 0;
    // The digits come out lowest first and are then written in reverse, without leading zeros:
    // 0x0db8 gives "db8". The body runs at least once, so that a zero group still writes "0".
    do {
      digits[count++] = kHex[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (count > 0) out += digits[--count];
  };
  auto appendGroups = [&](std::string& out, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i != from) out += ':';
      appendGroup(out, groups[i]);
    }
  };

  std::string text;
  if (runLength == 0) {
    appendGroups(text, 0, kIPv6Groups);
    return text;
  }
  // Either side of the run may be empty: 2001:db8:0:0:0:0:0:1 has its run at 2 with length 5 and
  // gives "2001:db8::1", while a run from group 0 starts the text with "::".
  appendGroups(text, 0, runStart);
  text += "::";
  appendGroups(text, runStart + runLength, kIPv6Groups);
  return text;
}
