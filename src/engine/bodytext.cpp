#include "engine/bodytext.h"

#include <algorithm>

namespace {

bool IsControlOrBlank(unsigned char c) { return c <= 32; }

template <typename Char>
std::basic_string<Char> JoinLinesCrLf(std::basic_string_view<Char> text) {
  std::basic_string<Char> out;
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const Char c = text[i];
    if (c == Char('\r') || c == Char('\n')) {
      // CR LF counts as one break; a lone CR or LF is a break of its own.
      if (c == Char('\r') && i + 1 < text.size() && text[i + 1] == Char('\n')) ++i;
      out.push_back(Char('\r'));
      out.push_back(Char('\n'));
    } else {
      out.push_back(c);
    }
    ++i;
  }
  // Every line is followed by CR LF, the last one included; a final break
  // does not start another line.
  if (!text.empty() && text.back() != Char('\r') && text.back() != Char('\n')) {
    out.push_back(Char('\r'));
    out.push_back(Char('\n'));
  }
  return out;
}

std::u16string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    out.push_back(bigEndian ? static_cast<char16_t>((b0 << 8) | b1)
                            : static_cast<char16_t>((b1 << 8) | b0));
  }
  return out;
}

std::u16string DecodeLatin1(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

template <typename Char>
std::basic_string_view<Char> CutAtNul(std::basic_string_view<Char> text) {
  const auto nul = text.find(Char(0));
  return nul == std::basic_string_view<Char>::npos ? text : text.substr(0, nul);
}

bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string TrimControl(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsControlOrBlank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && IsControlOrBlank(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::u16string Utf8ToUtf16(std::string_view text, bool* validOut) {
  if (validOut != nullptr) *validOut = true;
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    }
    bool valid = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr char32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      valid = false;
    if (!valid) {
      if (validOut != nullptr) *validOut = false;
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::u16string DecodeBodyText(std::string_view body) {
  std::u16string decoded;
  if (HasPrefix(body, "\xFF\xFE")) {
    decoded = DecodeUtf16(body.substr(2), false);
  } else if (HasPrefix(body, "\xFE\xFF")) {
    decoded = DecodeUtf16(body.substr(2), true);
  } else if (HasPrefix(body, "\xEF\xBB\xBF")) {
    decoded = Utf8ToUtf16(body.substr(3));
  } else {
    // Without a mark: UTF-8 when the bytes are valid UTF-8, else one byte per
    // character, the same rule the program applies to its text files.
    bool validUtf8 = false;
    decoded = Utf8ToUtf16(body, &validUtf8);
    if (!validUtf8) decoded = DecodeLatin1(body);
  }
  return JoinLinesCrLf(CutAtNul(std::u16string_view(decoded)));
}

bool MarkerFound(std::string_view body, std::string_view markerUtf8) {
  const std::u16string marker = Utf8ToUtf16(markerUtf8);
  if (marker.empty()) return false;

  const bool hasBom = HasPrefix(body, "\xFF\xFE") || HasPrefix(body, "\xFE\xFF") ||
                      HasPrefix(body, "\xEF\xBB\xBF");
  const bool asciiMarker =
      std::all_of(marker.begin(), marker.end(), [](char16_t u) { return u < 0x80; });
  if (!hasBom && asciiMarker) {
    // ASCII characters are the same bytes whether the body is read as UTF-8
    // or one byte per character, so the bytes are searched as they are and a
    // large body is not widened for every attempt.
    const std::string needle(marker.begin(), marker.end());
    const std::string_view text = CutAtNul(body);
    if (needle.find_first_of("\r\n") == std::string::npos)
      return text.find(needle) != std::string_view::npos;
    return JoinLinesCrLf(text).find(needle) != std::string::npos;
  }
  return DecodeBodyText(body).find(marker) != std::u16string::npos;
}
