#include "common/numbers.h"

#include <charconv>
#include <system_error>

namespace {

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// The whole text as one number of type T, or nothing.
template <typename T>
std::optional<T> WholeNumber(std::string_view text, int base) {
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::int32_t> ReadInt32(std::string_view text, TSignRule rule) {
  // from_chars takes "-" but not "+"; a "+" alone or before another sign is
  // no number.
  if (rule == TSignRule::PlusOrMinus && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return WholeNumber<std::int32_t>(text, 10);
}

std::optional<std::uint32_t> ReadDigits(std::string_view text, std::uint32_t max) {
  if (!AllDigits(text)) return std::nullopt;
  const auto value = WholeNumber<std::uint32_t>(text, 10);
  if (!value || *value > max) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> ReadHex32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Unsigned, from_chars takes no sign; it stops at the "x" of "0x".
  return WholeNumber<std::uint32_t>(text, 16);
}
