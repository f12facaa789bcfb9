#pragma once

#include <string>
#include <string_view>

// Base64 of RFC 4648 (standard alphabet, "=" padding), one unbroken line.
// It lives with the socket layer because the CONNECT tunnel's proxy
// authorization needs it as much as the HTTP client does.
std::string Base64Encode(std::string_view bytes);
