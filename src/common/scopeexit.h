#pragma once
// Runs a callable when the scope it lives in is left, by a return, by the
// end of the block or by an exception. For restoring settings and closing
// what a step opened, where a step in between may throw.
//
//   TScopeExit restore([&] { sock.SetMaxLineLength(saved); });
//
// The callable runs during stack unwinding too, so it must not throw; an
// exception that still escapes it ends in std::terminate. Dismiss() keeps it
// from running.

#include <type_traits>
#include <utility>

template <typename Callable>
class TScopeExit {
 public:
  static_assert(std::is_nothrow_move_constructible_v<Callable>,
                "the callable is moved into the guard and must not throw there");

  explicit TScopeExit(Callable callable) noexcept : FCallable(std::move(callable)) {}
  ~TScopeExit() {
    if (FActive) FCallable();
  }

  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;
  TScopeExit(TScopeExit&&) = delete;
  TScopeExit& operator=(TScopeExit&&) = delete;

  void Dismiss() noexcept { FActive = false; }

 private:
  Callable FCallable;
  bool FActive = true;
};
