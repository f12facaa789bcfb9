#include "cli/shard.h"

#include "common/numbers.h"
#include "common/text.h"

std::optional<Shard> ParseShard(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  constexpr std::uint32_t kMaxShards = 1'000'000;
  const auto index = ReadDigits(text.substr(0, slash), kMaxShards);
  const auto count = ReadDigits(text.substr(slash + 1), kMaxShards);
  if (!index || !count || *index < 1 || *index > *count) return std::nullopt;
  return Shard{static_cast<int>(*index), static_cast<int>(*count)};
}

std::uint64_t LineHash(std::string_view line) {
  // 64-bit FNV-1a: fixed, so a shard is the same set on every machine.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : Trim(line)) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool InShard(std::string_view line, const Shard& shard) {
  return LineHash(line) % static_cast<std::uint64_t>(shard.Count) ==
         static_cast<std::uint64_t>(shard.Index - 1);
}
