#include "common/text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The character of UTF-8 text at pos, which advances past it; a byte that
// starts no well-formed sequence is one U+FFFD.
char32_t CharacterAt(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  const std::size_t len = Utf8SequenceAt(text, pos, &cp);
  // A bad byte still advances pos by one, which is what ends the loops of the callers.
  pos += len == 0 ? 1 : len;
  return len == 0 ? kReplacement : cp;
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  // Only a first guess: ASCII shrinks to half, while a unit from U+0800 up grows from two bytes to
  // three.
  out.reserve(bytes.size());
  const auto unitAt = [&](std::size_t i) -> char32_t {
    // The unsigned casts keep a byte from 0x80 up from sign-extending into the other half.
    // Little-endian 41 00 gives lo 0x41, hi 0 and so U+0041.
    const auto lo = static_cast<unsigned char>(bytes[i + (bigEndian ? 1 : 0)]);
    const auto hi = static_cast<unsigned char>(bytes[i + (bigEndian ? 0 : 1)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  const std::size_t units = bytes.size() / 2;
  for (std::size_t u = 0; u < units; ++u) {
    const char32_t unit = unitAt(2 * u);
    // A high surrogate counts only with a low one right behind it, and the bound keeps that look
    // inside the bytes. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < units) {
      const char32_t next = unitAt(2 * (u + 1));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++u;
        continue;
      }
    }
    // Only the unpaired half is replaced; the unit after it is read on its own in the next round.
    AppendUtf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : unit);
  }
  // A dangling odd byte is no character; it is dropped.
  return out;
}

// Writes the low 16 bits only, so a character from U+10000 up must be split into surrogates
// beforehand.
void AppendUtf16Unit(std::string& out, char32_t unit, bool bigEndian) {
  const char hi = static_cast<char>((unit >> 8) & 0xFF);
  const char lo = static_cast<char>(unit & 0xFF);
  if (bigEndian) {
    out.push_back(hi);
    out.push_back(lo);
  } else {
    out.push_back(lo);
    out.push_back(hi);
  }
}

std::string EncodeUtf16(std::string_view text, bool bigEndian) {
  std::string out;
  // Never outgrown: a UTF-8 sequence of one to three bytes becomes one two-byte unit, one of four
  // bytes becomes two units, and the mark takes the last 2.
  out.reserve(text.size() * 2 + 2);
  // Written in the chosen byte order, the mark comes out as the FF FE or FE FF that DetectEncoding
  // looks for.
  AppendUtf16Unit(out, 0xFEFF, bigEndian);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = CharacterAt(text, pos);
    if (cp >= 0x10000) {
      // The reverse of DecodeUtf16's sum: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
      // give D83D and lower ten bits 0x200 give DE00.
      AppendUtf16Unit(out, 0xD800 + ((cp - 0x10000) >> 10), bigEndian);
      AppendUtf16Unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), bigEndian);
    } else {
      AppendUtf16Unit(out, cp, bigEndian);
    }
  }
  return out;
}

// The line of text (from 1) that a character at `pos` stands on.
std::size_t LineAt(std::string_view text, std::size_t pos) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < pos; ++i) {
    // In a CR LF pair only the LF counts, so the pair is one break. A CR just before pos counts by
    // itself.
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= pos || text[i + 1] != '\n'))) ++line;
  }
  return line;
}

void CutAtNul(std::string& text, std::size_t* nulLine) {
  const std::size_t nul = text.find('\0');
  // The line is worked out before the resize, and only for a caller that asks, since LineAt scans
  // everything up to the NUL.
  if (nulLine) *nulLine = nul == std::string::npos ? 0 : LineAt(text, nul);
  if (nul != std::string::npos) text.resize(nul);
}

template <typename Lines>
std::string Join(const Lines& lines) {
  // Adding up the sizes first lets the text be built in one allocation.
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + kLineBreak.size();
  std::string text;
  text.reserve(size);
  for (const auto& line : lines) {
    text.append(line);
    text.append(kLineBreak);
  }
  return text;
}

// Where char is signed, bytes from 0x80 up are negative; without the cast they would pass as
// blanks and UTF-8 letters would be cut.
constexpr bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- bytes and text ----------------------------------------------------------

std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t pos, char32_t* cp) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t value;
  char32_t min;
  // C0 and C1 could only start overlong forms and F5 upward only values above U+10FFFF, so none of
  // them is accepted as a lead byte. min is the smallest code point that needs the length.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the bytes is ill-formed. Subtracting cannot wrap, as pos is
  // inside bytes.
  if (bytes.size() - pos < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = at(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  // E0 80 AF has the right shape but yields 0x2F, below min 0x800; ED A0 80 yields the surrogate
  // D800. On failure *cp is left unwritten.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    const std::size_t len = Utf8SequenceAt(bytes, pos, &cp);
    if (len == 0) {
      AppendUtf8(out, kReplacement);
      // Skipping one byte gives the next its own chance: E2 82 41 becomes two U+FFFD and then "A".
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

TextEncoding DetectEncoding(std::string_view bytes, std::size_t* bomLength) {
  TextEncoding encoding = TextEncoding::Plain;
  std::size_t length = 0;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = TextEncoding::Utf8Bom, length = 3;
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = TextEncoding::Utf16LE, length = 2;
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = TextEncoding::Utf16BE, length = 2;
  }
  if (bomLength) *bomLength = length;
  return encoding;
}

bool IsValidUtf8(std::string_view bytes) {
  std::size_t pos = 0;
  const std::size_t size = bytes.size();
  while (pos < size) {
    // Plain ASCII is the common case: skip it eight bytes at a time.
    while (pos + 8 <= size) {
      std::uint64_t block;
      // The copy avoids an unaligned read, and the mask tests the top bit of each byte, so byte
      // order does not matter.
      std::memcpy(&block, bytes.data() + pos, sizeof block);
      if (block & 0x8080808080808080ULL) break;
      pos += 8;
    }
    // The blocks may have ended exactly at the end, where Utf8SequenceAt must not be called.
    if (pos >= size) break;
    char32_t cp;
    const std::size_t len = Utf8SequenceAt(bytes, pos, &cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  // Latin-1 codes equal the code points, so E9 becomes U+00E9, written C3 A9. Without the cast a
  // negative char would turn into a huge code point.
  for (char c : bytes) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string Utf8ToLatin1(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = CharacterAt(text, pos);
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : replacement);
  }
  return out;
}

std::string DecodeText(std::string bytes, std::size_t* nulLine) {
  std::size_t bom = 0;
  switch (DetectEncoding(bytes, &bom)) {
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE: {
      std::string text = DecodeUtf16(std::string_view(bytes).substr(bom),
                                     DetectEncoding(bytes) == TextEncoding::Utf16BE);
      // The cut has to follow the decoding: in UTF-16 a plain "A" already holds a zero byte.
      CutAtNul(text, nulLine);
      return text;
    }
    case TextEncoding::Utf8Bom:
      bytes.erase(0, bom);
      CutAtNul(bytes, nulLine);
      return IsValidUtf8(bytes) ? std::move(bytes) : SanitizeUtf8(bytes);
    case TextEncoding::Plain:
      break;
  }
  // Line breaks are single bytes in UTF-8 and in Latin-1 alike, so the
  // NUL's line is the same whichever the bytes turn out to be.
  CutAtNul(bytes, nulLine);
  // With the cut made first, bytes behind the NUL have no say in whether the text is UTF-8 or
  // Latin-1.
  return IsValidUtf8(bytes) ? std::move(bytes) : Latin1ToUtf8(bytes);
}

std::string DecodeTextKeepAll(std::string bytes, TextEncoding* encoding, bool* latin1) {
  std::size_t bom = 0;
  const TextEncoding found = DetectEncoding(bytes, &bom);
  if (encoding) *encoding = found;
  if (latin1) *latin1 = false;
  switch (found) {
    case TextEncoding::Utf16LE:
    case TextEncoding::Utf16BE:
      return DecodeUtf16(std::string_view(bytes).substr(bom), found == TextEncoding::Utf16BE);
    case TextEncoding::Utf8Bom:
      bytes.erase(0, bom);
      return bytes;
    case TextEncoding::Plain:
      break;
  }
  // Nothing was cut, so a single ill-formed byte anywhere makes the whole text Latin-1.
  if (IsValidUtf8(bytes)) return bytes;
  if (latin1) *latin1 = true;
  return Latin1ToUtf8(bytes);
}

std::string EncodeText(std::string_view text, TextEncoding encoding, bool latin1) {
  switch (encoding) {
    case TextEncoding::Utf16LE:
      return EncodeUtf16(text, false);
    case TextEncoding::Utf16BE:
      return EncodeUtf16(text, true);
    case TextEncoding::Utf8Bom: {
      std::string out = "\xEF\xBB\xBF";
      out.append(text);
      return out;
    }
    case TextEncoding::Plain:
      break;
  }
  // The flag matters only without a mark. Characters above U+00FF added since the decoding become
  // '?' here.
  return latin1 ? Utf8ToLatin1(text) : std::string(text);
}

// ---- lines -------------------------------------------------------------------

std::vector<std::string_view> SplitLineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  ForEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::size_t LineCount(std::string_view text) {
  std::size_t count = 0;
  ForEachLine(text, [&](std::string_view) { ++count; });
  return count;
}

std::string JoinLines(const std::vector<std::string>& lines) { return Join(lines); }
std::string JoinLines(const std::vector<std::string_view>& lines) { return Join(lines); }

std::string RejoinLines(std::string_view text) {
  std::string out;
  // Enough when the breaks are CR LF already; lone CR or LF breaks each add a byte and may make
  // the string grow.
  out.reserve(text.size() + kLineBreak.size());
  ForEachLine(text, [&](std::string_view line) {
    out.append(line);
    out.append(kLineBreak);
  });
  return out;
}

// ---- trimming ----------------------------------------------------------------

std::string_view Trim(std::string_view text) {
  // Both loops stop where begin meets end, so a text of nothing but blanks gives an empty view.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string_view TrimRight(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) --end;
  return text.substr(0, end);
}

namespace {

template <typename IsCut>
std::string_view TrimBoth(std::string_view text, IsCut isCut) {
  while (!text.empty() && isCut(text.front())) text.remove_prefix(1);
  while (!text.empty() && isCut(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view TrimBlanks(std::string_view text) {
  return TrimBoth(text, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view TrimSpaces(std::string_view text) {
  return TrimBoth(text, [](char c) { return c == ' '; });
}

// ---- cutting and finding -----------------------------------------------------

std::string TextBefore(std::string_view value, std::string_view delimiter) {
  const auto pos = value.find(delimiter);
  // An empty delimiter is found at 0 and would give an empty result, hence its own test.
  if (delimiter.empty() || pos == std::string_view::npos) return std::string(value);
  return std::string(value.substr(0, pos));
}

std::string TextAfter(std::string_view value, std::string_view delimiter) {
  const auto pos = value.find(delimiter);
  if (delimiter.empty() || pos == std::string_view::npos) return std::string(value);
  // Later delimiters stay in the result: "a:b:c" cut at ":" gives "b:c".
  return std::string(value.substr(pos + delimiter.size()));
}

bool TextStartsWith(std::string_view value, std::string_view prefix) {
  return value.starts_with(prefix);
}

bool TextContains(std::string_view value, std::string_view part) {
  // An empty part is found in any value, the empty one included.
  return value.find(part) != std::string_view::npos;
}

std::string FormatDuration(double seconds) {
  if (seconds < 0) seconds = 0;
  // Rounding comes before the split into fields, so 59.5 shows as "1:00" and never as "0:60".
  const long total = static_cast<long>(seconds + 0.5);
  char buffer[32];
  // 3725 seconds give 1, 62 % 60 = 2 and 5, shown as "1:02:05".
  if (total >= 3600)
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                  total % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld", total / 60, total % 60);
  return buffer;
}

std::string JsonString(std::string_view text) {
  // The bytes that are no UTF-8 become U+FFFD by the program's own rule
  // first, as in the text and csv formats; nlohmann/json then writes the
  // escapes JSON requires (and, should the two rules ever differ, replaces
  // rather than throws).
  const std::string json = nlohmann::json(SanitizeUtf8(text))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // DEL and the C1 characters (C2 80 to C2 9F in UTF-8) need no escape in
  // JSON, but JSON Lines go to terminals too: escaped, the text is the same
  // for every reader and none of it runs. In valid UTF-8 a C2 byte always
  // starts a character, so the escapes JSON wrote are left alone.
  std::string out;
  out.reserve(json.size());
  const auto appendEscape = [&out](unsigned code) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    out += escape;
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '\x7F') {
      appendEscape(0x7F);
    } else if (c == '\xC2' && i + 1 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
      appendEscape(static_cast<unsigned char>(json[++i]));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string TerminalText(std::string_view text) {
  const std::string valid = SanitizeUtf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    char32_t cp = 0;
    const std::size_t len = Utf8SequenceAt(valid, pos, &cp);
    // C1 controls: a terminal may read U+009B as CSI, as it reads ESC [.
    const bool control = (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
    if (control) {
      AppendUtf8(out, 0xFFFD);
    } else {
      out.append(valid, pos, len);
    }
    pos += len;
  }
  return out;
}
