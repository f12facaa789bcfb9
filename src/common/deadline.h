#pragma once
// A moment after which a piece of work gives up, and how long the next
// wait may still last. A fetch fixes one when it starts; each wait of the
// fetch, however many there are, is cut to what is left of it, so a peer
// that answers each step just in time cannot stretch the whole.
//
//   const TDeadline deadline = TDeadline::In(3000);
//   ...
//   if (deadline.Expired()) return TimedOut();
//   poll(&fd, 1, deadline.Cap(timeout));
//
// Timeouts follow the sockets' rule: -1 waits without limit, 0 polls,
// otherwise milliseconds. A default-made deadline is none at all: nothing
// expires and every timeout passes unchanged. The clock is monotonic; the
// queries take `now` so that a caller (or a test) can read it once.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

class TDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  TDeadline() = default;
  explicit TDeadline(Clock::time_point at) : FAt(at), FSet(true) {}

  // `ms` after `now`; none when `ms` is negative (no limit).
  static TDeadline In(std::int32_t ms, Clock::time_point now = Clock::now()) {
    if (ms < 0) return TDeadline();
    return TDeadline(now + std::chrono::milliseconds(ms));
  }

  bool IsSet() const { return FSet; }
  // Meaningful only when IsSet().
  Clock::time_point At() const { return FAt; }

  bool Expired(Clock::time_point now = Clock::now()) const { return FSet && now >= FAt; }

  // Milliseconds left: -1 without a deadline, 0 once it has passed. A part
  // of a millisecond counts as a whole one, so that a wait of this length
  // ends at the deadline or after it, never a hair before it (that would
  // read as a timeout of its own while the deadline still stands).
  std::int32_t LeftMs(Clock::time_point now = Clock::now()) const {
    if (!FSet) return -1;
    if (now >= FAt) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(FAt - now).count();
    constexpr auto kMax = static_cast<long long>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min<long long>(left, kMax));
  }

  // `timeout` cut to what is left; unchanged without a deadline. A poll
  // (0) stays a poll, and no limit (-1) becomes the time left.
  std::int32_t Cap(std::int32_t timeout, Clock::time_point now = Clock::now()) const {
    if (!FSet || timeout == 0) return timeout;
    const std::int32_t left = LeftMs(now);
    return timeout < 0 ? left : std::min(timeout, left);
  }

  // The earlier of the two; one that is not set is never the earlier.
  TDeadline Sooner(const TDeadline& other) const {
    if (!FSet) return other;
    if (!other.FSet) return *this;
    return FAt <= other.FAt ? *this : other;
  }

 private:
  Clock::time_point FAt{};
  bool FSet = false;
};
