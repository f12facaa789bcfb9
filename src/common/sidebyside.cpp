/*
 * Runs two callables overlapped and holds back their exceptions until the thread is joined.
 */
#include "common/sidebyside.h"

#include <exception>

void RunSideBySide(const std::function<void()>& beside, const std::function<void()>& here) {
  std::exception_ptr besideFailed;
  std::thread thread;
  StartBesideOrRunHere(thread, [&]() noexcept {
    try {
      beside();
    } catch (...) {
      besideFailed = std::current_exception();
    }
  });
  try {
    here();
  } catch (...) {
    // Destroying a joinable thread calls std::terminate, so join before rethrowing.
    if (thread.joinable()) thread.join();
    throw;
  }
  if (thread.joinable()) thread.join();
  if (besideFailed) std::rethrow_exception(besideFailed);
}
