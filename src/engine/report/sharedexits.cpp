#include "engine/report/sharedexits.h"

#include <algorithm>

std::vector<std::pair<std::string, int>> SharedExits::MostShared(std::size_t most) const {
  std::vector<std::pair<std::string, int>> shared;
  for (const auto& [exit, count] : FCounts)
    if (count > 1) shared.emplace_back(exit, count);
  std::sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (shared.size() > most) shared.resize(most);
  return shared;
}
