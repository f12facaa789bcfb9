// Bytes of a wire format written as hex pairs, for protocol tests.
#pragma once

#include <string>
#include <string_view>

namespace zentrelix::test {

// "05 01 00" -> {0x05, 0x01, 0x00}; anything but hex digits is passed over.
std::string Hex(std::string_view text);
// The reverse, upper case and blank-separated, for readable failures.
std::string ToHex(std::string_view bytes);

}  // namespace zentrelix::test
