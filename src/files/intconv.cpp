#include "files/intconv.h"

#include <charconv>
#include <cstdint>

#include "files/errors.h"

namespace files {

std::optional<int> TryStrToInt(std::string_view text) {
  // from_chars takes "-" but not "+"; a "+" alone or before a sign is no number.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int StrToInt(std::string_view text) {
  if (auto value = TryStrToInt(text)) return *value;
  throw ConvertError(InvalidIntegerMessage(text));
}

}  // namespace files
