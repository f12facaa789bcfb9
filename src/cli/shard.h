// One share of a list checked on several machines: each runs the same
// command on the whole list with its own --shard K/N and checks only the
// lines that fall to it, so no runner has to split the list first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct Shard {
  int Index = 1;  // K, from 1 to Count
  int Count = 1;  // N
};

// "K/N" with 1 <= K <= N; nullopt for anything else.
std::optional<Shard> ParseShard(std::string_view text);

// The same line falls to the same shard on every machine and in every
// version: the share goes by a fixed hash of the line's text, without the
// spaces around it.
std::uint64_t LineHash(std::string_view line);
bool InShard(std::string_view line, const Shard& shard);
