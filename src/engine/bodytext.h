#pragma once

#include <string>
#include <string_view>

// Removes every character of code 32 or less from both ends.
std::string TrimControl(std::string_view text);

// The body as the verdict reads it: decoded by its byte-order mark (UTF-16 LE,
// UTF-16 BE or UTF-8, the mark dropped), else as UTF-8 when it is valid UTF-8
// and one byte per character when it is not; cut at
// the first NUL, split at CR LF, CR or LF and joined with CR LF after every line.
std::u16string DecodeBodyText(std::string_view body);

// True when `markerUtf8` occurs in the decoded body: an exact, case-sensitive
// comparison of UTF-16 code units. An empty marker never occurs.
bool MarkerFound(std::string_view body, std::string_view markerUtf8);

// UTF-8 to UTF-16; a byte that does not start a valid sequence becomes U+FFFD
// and clears *valid.
std::u16string Utf8ToUtf16(std::string_view text, bool* valid = nullptr);
