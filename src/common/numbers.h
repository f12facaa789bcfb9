#pragma once
// Numbers read from text: settings, option values, port texts, HTTP
// status codes and chunk sizes. One checked reader for each form, so that
// no caller hand-rolls digit loops with their own overflow rules.
//
// Every reader takes the whole text or nothing: no blanks, no trailing
// bytes, no value out of range (std::nullopt rather than a wrapped or
// clamped number). Readers differ only in what they let stand before the
// digits, and each is named by that.

#include <cstdint>
#include <optional>
#include <string_view>

// Which signs a signed decimal text may start with.
enum class TSignRule : unsigned char {
  // "-" only, as options and port fields are written.
  MinusOnly,
  // "+" or "-", as settings and HTTP numbers may carry either.
  PlusOrMinus,
};

// An optional sign (by `rule`) then decimal digits, within the signed
// 32-bit range.
std::optional<std::int32_t> ReadInt32(std::string_view text,
                                      TSignRule rule = TSignRule::PlusOrMinus);

// Decimal digits alone (any leading zeros, no sign) with a value of at most
// `max`.
std::optional<std::uint32_t> ReadDigits(std::string_view text, std::uint32_t max = UINT32_MAX);

// Hexadecimal digits alone (either case, no sign, no "0x") within 32 bits.
std::optional<std::uint32_t> ReadHex32(std::string_view text);

// The four bytes of v in the other order: a 32-bit count a peer sent least
// significant byte first, read on the network's order, or the reverse.
constexpr std::uint32_t SwapByteOrder(std::uint32_t v) {
  return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}
