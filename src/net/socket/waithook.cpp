#include "net/socket/waithook.h"

#include <cerrno>

namespace {

thread_local const WaitHook* tHook = nullptr;
// Inside a wait that told the hook: a wait within it tells nothing.
thread_local bool tWaiting = false;

}  // namespace

ThreadWaitHook::ThreadWaitHook(const WaitHook* hook) : FBefore(tHook) { tHook = hook; }

ThreadWaitHook::~ThreadWaitHook() { tHook = FBefore; }

BlockingWait::BlockingWait() : FTold(tWaiting ? nullptr : tHook) {
  if (FTold == nullptr) return;
  const int kept = errno;
  tWaiting = true;
  FTold->Begins();
  errno = kept;
}

BlockingWait::~BlockingWait() {
  if (FTold == nullptr) return;
  const int kept = errno;
  FTold->Ends();
  tWaiting = false;
  errno = kept;
}

int PollWaiting(pollfd* fds, nfds_t count, int timeoutMs) {
  if (timeoutMs != 0 && tHook != nullptr && !tWaiting) {
    const int ready = ::poll(fds, count, 0);
    if (ready != 0 && !(ready == -1 && errno == EINTR)) return ready;
  }
  if (timeoutMs == 0) return ::poll(fds, count, 0);
  const BlockingWait waiting;
  return ::poll(fds, count, timeoutMs);
}
