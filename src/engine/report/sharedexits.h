// Good lines that exit from one address: a backconnect gateway listed on
// many ports shows up as many "proxies" with one exit.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class SharedExits {
 public:
  // Counts one more good line exiting from the address; its count so far.
  int Add(const std::string& exitIp) { return ++FCounts[exitIp]; }
  // The good lines counted for the address, 0 for one never seen.
  int Count(const std::string& exitIp) const {
    const auto found = FCounts.find(exitIp);
    return found == FCounts.end() ? 0 : found->second;
  }
  void Clear() { FCounts.clear(); }

  // The addresses more than one line exits from, the most shared first (in
  // address order among equals), at most `most` of them.
  std::vector<std::pair<std::string, int>> MostShared(std::size_t most) const;

 private:
  std::unordered_map<std::string, int> FCounts;
};
