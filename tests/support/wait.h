// A bounded wait on state a test can observe, in place of a sleep that
// hopes the state has come about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zentrelix::test {

// Generous: what the tests wait for comes within milliseconds, and a limit
// this long is reached only when it never comes, not because the machine
// is busy.
inline constexpr std::chrono::milliseconds kPatience{30'000};

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zentrelix::test
