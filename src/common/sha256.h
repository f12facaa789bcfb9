#pragma once
// SHA-256 of a byte string, for the checks that tell a body came through
// unchanged. The layers above the sockets use it without a TLS library.

#include <string>
#include <string_view>

// The digest as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);
