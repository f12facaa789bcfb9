#pragma once
// Work that may go to a thread of its own, and is done here when the
// system has no thread to give. A refused thread is no failure: the work
// still gets done, only without the overlap, so a program out of threads
// slows down instead of losing a list or a stop.

#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

// Starts `work` on a new thread kept in `thread` (which must not be
// joinable) for the caller to join; runs it here, before returning, when
// no thread can be started. `work` may be move-only: it is held where both
// roads can reach it, and released by whichever finishes last.
template <typename Work>
void StartBesideOrRunHere(std::thread& thread, Work work) {
  auto held = std::make_shared<Work>(std::move(work));
  try {
    thread = std::thread([held] { (*held)(); });
  } catch (const std::system_error&) {
    (*held)();
  }
}

// Runs `beside` on a thread of its own and `here` on the calling one, and
// returns when both are done (both here when no thread can be started). An
// exception from either is thrown on, here's first.
void RunSideBySide(const std::function<void()>& beside, const std::function<void()>& here);
