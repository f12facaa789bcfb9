// Integer texts of the window's number boxes and of the settings file.
#pragma once

#include <optional>
#include <string_view>

namespace files {

// A signed 32-bit decimal integer: an optional "+" or "-" followed by
// digits, nothing else (no blanks). std::nullopt for anything else,
// including values beyond the 32-bit range.
std::optional<int> TryStrToInt(std::string_view text);

// As TryStrToInt, but a text that is not an integer throws ConvertError
// with "''<text>'' is not a valid integer value".
int StrToInt(std::string_view text);

}  // namespace files
