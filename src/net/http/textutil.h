#pragma once
// The HTTP client's own text work: an address taken apart, header lines
// unfolded, bytes read from and written to a byte stream. Text here is a
// byte string: one byte per character, no code page mapping. The generic
// helpers (cutting, trimming, case, numbers) are in common/.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/bytestream.h"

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

// The address as it may be shown or logged: everything between the scheme
// and the last "@" before the path is left out, so a password holding "@"
// goes whole.
std::string UrlWithoutCredentials(std::string_view url);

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
