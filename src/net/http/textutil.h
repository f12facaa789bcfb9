#pragma once
// Small 8-bit text helpers shared by the HTTP client and the layers above it.
// Text here is a byte string: one byte per character, no code page mapping.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/bytestream.h"

// Text before the first occurrence of delimiter; the whole value when it
// does not occur.
std::string TextBefore(std::string_view value, std::string_view delimiter);
// Text after the first occurrence of delimiter; the whole value when it
// does not occur.
std::string TextAfter(std::string_view value, std::string_view delimiter);

// Remove every byte of code 32 or less from both ends (or from the end only).
std::string TrimText(std::string_view value);
std::string TrimTextRight(std::string_view value);

// ASCII-only case mapping; bytes outside a-z / A-Z stay as they are.
std::string UpperText(std::string_view value);
std::string LowerText(std::string_view value);

bool TextStartsWith(std::string_view value, std::string_view prefix);
bool TextContains(std::string_view value, std::string_view part);

// A signed 32-bit decimal integer (optional leading '-' or '+'); anything
// else, including out-of-range values, gives fallback.
std::int32_t DecimalValue(std::string_view text, std::int32_t fallback);

// The hexadecimal value of text, 0 when the text is not a 32-bit hex number.
std::uint32_t HexValue(std::string_view text);

// Decimal text of a signed number.
std::string IntToText(std::int64_t value);

// The parts of an address as the client uses them. Nothing is decoded or
// validated; odd bytes pass through into the request target unchanged.
struct TUrlParts {
  std::string Scheme = "http";
  std::string User;
  std::string Password;
  std::string Host;
  std::string Port = "80";
  std::string Path;        // "/" + path text before "?"
  std::string Parameters;  // text after the first "?" of the path text
  std::string Target;      // "/" + path text, query included
};

TUrlParts SplitUrl(std::string_view url);

// One header line joined with its continuation lines. A following line
// continues it when (after tabs become spaces) it begins with a space, a
// double quote, a colon or an equals sign. The last line of the list is
// never taken as a continuation. Advances index past everything consumed.
std::string UnfoldHeaderLine(const std::vector<std::string>& lines, std::size_t& index);
// The same rules over lines[first..] in place: each line is moved to its
// new place, never copied, and the continuations joined into it are erased.
void UnfoldHeaderLines(std::vector<std::string>& lines, std::size_t first);

// Up to n bytes from the stream's position (fewer at its end); advances it.
std::string ReadBytesFromStream(TByteStream& stream, std::size_t n);
// Writes bytes at the stream's position, overwriting and extending as
// needed, and advances the position past them.
void WriteBytesToStream(TByteStream& stream, std::string_view bytes);
