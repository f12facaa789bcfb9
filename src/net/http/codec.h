#pragma once

#include <string>
#include <string_view>

namespace zentrelix::net {

// Base64 of RFC 4648 (standard alphabet, "=" padding), one unbroken line.
std::string Base64Encode(std::string_view bytes);

}  // namespace zentrelix::net
