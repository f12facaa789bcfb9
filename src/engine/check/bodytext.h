#pragma once

#include <string>
#include <string_view>

// The body as the verdict reads it: bytes turned into text by the program's
// text rules (common/text.h: the byte-order mark, else UTF-8 when valid and
// Latin-1 when not, cut at the first NUL), then split into lines and joined
// again with CR LF after every line.
std::string BodyText(std::string_view body);

// True when the marker (UTF-8, as the settings hold it) occurs in
// BodyText(body): character for character, letter case included. Bytes of
// the marker that are no UTF-8 stand for U+FFFD, as in a decoded body. An
// empty marker never occurs.
bool MarkerFound(std::string_view body, std::string_view marker);
