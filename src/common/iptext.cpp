#include "common/iptext.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/ascii.h"
#include "common/text.h"

namespace {

constexpr std::size_t kIPv6Groups = 8;

// Takes the text before the first `delimiter` out of `rest` (all of it when
// there is none); both the part and what remains lose their outer blanks.
std::string_view Fetch(std::string_view& rest, char delimiter) {
  std::string_view part;
  const std::size_t at = rest.find(delimiter);
  if (at == std::string_view::npos) {
    part = rest;
    rest = {};
  } else {
    part = rest.substr(0, at);
    rest = rest.substr(at + 1);
  }
  rest = TrimSpaces(rest);
  return TrimSpaces(part);
}

// One or more hexadecimal digits, value at most FFFF; leading zeros allowed,
// so the length alone says nothing and the value is checked as it grows.
bool ParseHexWord(std::string_view text, std::uint16_t& value) {
  if (text.empty()) return false;
  unsigned acc = 0;
  for (char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    acc = acc * 16 + static_cast<unsigned>(digit);
    if (acc > 0xFFFF) return false;
  }
  value = static_cast<std::uint16_t>(acc);
  return true;
}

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

// One group as lowercase hexadecimal without leading zeros.
void AppendHexGroup(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[4];
  int count = 0;
  do {
    digits[count++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count > 0) out += digits[--count];
}

// A group as RFC 4291 writes it: one to four hexadecimal digits.
bool ParseIPv6Group(std::string_view text, std::uint16_t& value) {
  return !text.empty() && text.size() <= 4 && ParseHexWord(text, value);
}

// The dotted IPv4 tail of an IPv6 text ("::ffff:192.0.2.1"): exactly four
// decimal parts of at most 255 with no leading zeros and no blanks, the
// strict form the system's own IPv6 reader takes.
bool ParseDottedTail(std::string_view text, std::uint16_t& high, std::uint16_t& low) {
  std::uint8_t bytes[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    const bool last = i == 3;
    if (last != (dot == std::string_view::npos)) return false;
    const std::string_view part = last ? text : text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    if (!ParseOctet(part, bytes[i])) return false;
    if (!last) text.remove_prefix(dot + 1);
  }
  high = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  low = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  return true;
}

// An IPv6 text taken apart: the eight groups, each group's text as written
// (empty for the groups a "::" or a dotted tail stands for), and the zone.
struct TIPv6Text {
  std::array<std::uint16_t, kIPv6Groups> Groups{};
  std::array<std::string_view, kIPv6Groups> Written{};
  std::string_view Zone;
};

// Reads the groups of one side of a "::" (or of the whole text without
// one) into `out` from `index` on. Only the side that ends the text may
// end in a dotted IPv4 tail, which fills two groups.
bool ParseIPv6Side(std::string_view side, bool endsText, TIPv6Text& out, std::size_t& index,
                   std::size_t limit) {
  if (side.empty()) return true;
  for (;;) {
    const std::size_t colon = side.find(':');
    const std::string_view part = colon == std::string_view::npos ? side : side.substr(0, colon);
    const bool lastPart = colon == std::string_view::npos;
    if (lastPart && endsText && part.find('.') != std::string_view::npos) {
      if (index + 2 > limit) return false;
      if (!ParseDottedTail(part, out.Groups[index], out.Groups[index + 1])) return false;
      index += 2;
      return true;
    }
    if (index >= limit || !ParseIPv6Group(part, out.Groups[index])) return false;
    out.Written[index] = part;
    ++index;
    if (lastPart) return true;
    side.remove_prefix(colon + 1);
  }
}

// RFC 4291 section 2.2: eight groups of one to four hexadecimal digits
// joined by ":"; one "::" standing for one or more zero groups; the last
// 32 bits optionally written as a dotted IPv4 address. After a "%" comes a
// numeric zone (RFC 4007), a hexadecimal number of at most FFFF. Nothing
// else: no blanks, no empty group outside the "::", no second "::".
std::optional<TIPv6Text> ParseIPv6(std::string_view text) {
  TIPv6Text out;
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    out.Zone = text.substr(percent + 1);
    std::uint16_t zone = 0;
    if (!ParseHexWord(out.Zone, zone)) return std::nullopt;
    text = text.substr(0, percent);
  }
  if (text.empty()) return std::nullopt;

  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    std::size_t index = 0;
    if (!ParseIPv6Side(text, true, out, index, kIPv6Groups) || index != kIPv6Groups) {
      return std::nullopt;
    }
    return out;
  }
  if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, gap);
  const std::string_view tail = text.substr(gap + 2);
  // The "::" stands for at least one group, so each side has room for
  // seven at most, and both together too.
  TIPv6Text tailPart;
  std::size_t headCount = 0;
  std::size_t tailCount = 0;
  if (!ParseIPv6Side(head, false, out, headCount, kIPv6Groups - 1)) return std::nullopt;
  if (!ParseIPv6Side(tail, true, tailPart, tailCount, kIPv6Groups - 1)) return std::nullopt;
  if (headCount + tailCount > kIPv6Groups - 1) return std::nullopt;
  const std::size_t tailStart = kIPv6Groups - tailCount;
  for (std::size_t i = 0; i < tailCount; ++i) {
    out.Groups[tailStart + i] = tailPart.Groups[i];
    out.Written[tailStart + i] = tailPart.Written[i];
  }
  return out;
}

// The 16 bytes of an IPv6 text, read once; std::nullopt where
// IsIPv6Literal says no.
std::optional<TIPv6Bytes> ParseIPv6Bytes(std::string_view text) {
  const std::optional<TIPv6Text> parsed = ParseIPv6(text);
  if (!parsed) return std::nullopt;
  TIPv6Bytes bytes{};
  for (std::size_t i = 0; i < kIPv6Groups; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(parsed->Groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(parsed->Groups[i] & 0xFF);
  }
  return bytes;
}

// The bytes an address written in running text may consist of.
bool IsAddressChar(char c) { return HexDigitValue(c) >= 0 || c == '.' || c == ':' || c == '%'; }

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
  return IsOctetText(rest);
}

bool IsIPv6Literal(std::string_view text) { return ParseIPv6(text).has_value(); }

TIPv4Bytes IPv4TextToBytes(std::string_view text) {
  TIPv4Bytes bytes{};
  std::string_view rest = text;
  for (std::uint8_t& byte : bytes) {
    std::uint8_t value = 0;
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

std::string IPv4BytesText(std::string_view bytes) {
  if (bytes.size() != 4) return {};
  TIPv4Bytes four{};
  for (std::size_t i = 0; i < four.size(); ++i) four[i] = static_cast<std::uint8_t>(bytes[i]);
  return IPv4BytesToText(four);
}

std::string ExpandIPv6Text(std::string_view text) {
  const std::optional<TIPv6Text> parsed = ParseIPv6(text);
  if (!parsed) return {};
  std::string result;
  for (std::size_t i = 0; i < kIPv6Groups; ++i) {
    if (i > 0) result += ':';
    if (parsed->Written[i].empty()) {
      AppendHexGroup(result, parsed->Groups[i]);
    } else {
      result += parsed->Written[i];
    }
  }
  if (!parsed->Zone.empty()) {
    result += '%';
    result += parsed->Zone;
  }
  return result;
}

TIPv6Bytes IPv6TextToBytes(std::string_view text) {
  return ParseIPv6Bytes(text).value_or(TIPv6Bytes{});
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
    if (end - i > runLength) {
      runStart = i;
      runLength = end - i;
    }
    i = end;
  }
  if (runLength == kIPv6Groups) return "::0";

  auto appendGroups = [&](std::string& out, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i != from) out += ':';
      AppendHexGroup(out, groups[i]);
    }
  };

  std::string text;
  if (runLength == 0) {
    appendGroups(text, 0, kIPv6Groups);
    return text;
  }
  appendGroups(text, 0, runStart);
  text += "::";
  appendGroups(text, runStart + runLength, kIPv6Groups);
  return text;
}

std::optional<TIPv6Bytes> AddressTextToBytes(std::string_view text) {
  text = Trim(text);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  if (IsIPv4Literal(text) && text.find_first_of(" \t") == std::string_view::npos) {
    const TIPv4Bytes v4 = IPv4TextToBytes(text);
    TIPv6Bytes mapped{};
    mapped[10] = 0xFF;
    mapped[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), mapped.begin() + 12);
    return mapped;
  }
  return ParseIPv6Bytes(text);
}

bool SameAddress(std::string_view a, std::string_view b) {
  const auto first = AddressTextToBytes(a);
  const auto second = AddressTextToBytes(b);
  return first && second && *first == *second;
}

bool TextNamesAddress(std::string_view text, std::string_view address) {
  const auto wanted = AddressTextToBytes(address);
  if (!wanted) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!IsAddressChar(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && IsAddressChar(text[end])) ++end;
    std::string_view token = text.substr(pos, end - pos);
    pos = end;
    // A sentence may end right after an address, and an IPv6 address may
    // itself end in "::" ("2001:db8::."): the token as it stands, without
    // its last dots, and without its last dots and colons.
    if (AddressTextToBytes(token) == wanted) return true;
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    if (AddressTextToBytes(token) == wanted) return true;
    while (!token.empty() && (token.back() == '.' || token.back() == ':')) token.remove_suffix(1);
    if (AddressTextToBytes(token) == wanted) return true;
    // An IPv4 address with its port.
    const auto colon = token.rfind(':');
    if (colon != std::string_view::npos && token.find(':') == colon &&
        AddressTextToBytes(token.substr(0, colon)) == wanted)
      return true;
  }
  return false;
}
