#include "engine/check/bodytext.h"

#include <algorithm>

#include "common/text.h"

std::string BodyText(std::string_view body) { return RejoinLines(DecodeText(std::string(body))); }

bool MarkerFound(std::string_view body, std::string_view marker) {
  const std::string needle = SanitizeUtf8(marker);
  if (needle.empty()) return false;

  const bool asciiNeedle = std::all_of(needle.begin(), needle.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (asciiNeedle && DetectEncoding(body) == TextEncoding::Plain) {
    // ASCII characters are the same bytes whether the body is read as UTF-8
    // or as Latin-1, so the bytes are searched as they are and a large body
    // is not decoded for every attempt.
    const std::string_view text = body.substr(0, body.find('\0'));
    if (needle.find_first_of("\r\n") == std::string::npos) {
      return text.find(needle) != std::string_view::npos;
    }
    return RejoinLines(text).find(needle) != std::string::npos;
  }
  return BodyText(body).find(needle) != std::string::npos;
}
