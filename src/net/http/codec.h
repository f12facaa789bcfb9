#pragma once

#include <string>
#include <string_view>


// Base64 of RFC 4648 (standard alphabet, "=" padding), one unbroken line.
std::string Base64Encode(std::string_view bytes);

