#pragma once
// Which upstream serves the next client: one interface, one class per
// rule. A selector sees only which upstreams may be taken (in rotation and
// not tried yet for this client) and answers one of them.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

class TUpstreamSelector {
 public:
  virtual ~TUpstreamSelector() = default;
  // An index with eligible[index] true; nullopt when there is none.
  // Thread-safe: the fronts' loops ask at once.
  virtual std::optional<std::size_t> Pick(const std::vector<bool>& eligible) = 0;
};

// Each in turn: the next eligible one after the last one given.
class TRoundRobinSelector final : public TUpstreamSelector {
 public:
  std::optional<std::size_t> Pick(const std::vector<bool>& eligible) override;

 private:
  std::atomic<std::size_t> FNext{0};
};

// Any eligible one, each as likely.
class TRandomSelector final : public TUpstreamSelector {
 public:
  TRandomSelector();
  std::optional<std::size_t> Pick(const std::vector<bool>& eligible) override;

 private:
  std::mutex FLock;
  std::mt19937_64 FRandom;
};

// "round-robin" or "random"; nullptr for any other name.
std::unique_ptr<TUpstreamSelector> MakeSelector(std::string_view name);
