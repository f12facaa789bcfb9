#include "gateway/selector.h"

std::optional<std::size_t> TRoundRobinSelector::Pick(const std::vector<bool>& eligible) {
  const std::size_t count = eligible.size();
  if (count == 0) return std::nullopt;
  const std::size_t start = FNext.fetch_add(1) % count;
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t index = (start + step) % count;
    if (eligible[index]) return index;
  }
  return std::nullopt;
}

TRandomSelector::TRandomSelector() : FRandom(std::random_device{}()) {}

std::optional<std::size_t> TRandomSelector::Pick(const std::vector<bool>& eligible) {
  std::size_t open = 0;
  for (const bool e : eligible) open += e ? 1 : 0;
  if (open == 0) return std::nullopt;
  std::size_t nth = 0;
  {
    const std::lock_guard<std::mutex> lock(FLock);
    nth = std::uniform_int_distribution<std::size_t>(0, open - 1)(FRandom);
  }
  for (std::size_t index = 0; index < eligible.size(); ++index) {
    if (eligible[index] && nth-- == 0) return index;
  }
  return std::nullopt;
}

std::unique_ptr<TUpstreamSelector> MakeSelector(std::string_view name) {
  if (name == "round-robin") return std::make_unique<TRoundRobinSelector>();
  if (name == "random") return std::make_unique<TRandomSelector>();
  return nullptr;
}
