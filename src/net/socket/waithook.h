#pragma once
// The hook around every blocking wait of the socket layer. A thread's
// waits (a poll for a socket, a name lookup, a pause of the send throttle)
// tell its hook as they begin and as they end, so that whoever runs the
// thread can lend what the thread holds to others for the wait (a run's
// workers give up their processor seats); the socket layer knows nothing
// of what that is. A wait inside another tells nothing, and errno stays as
// the wait left it.
//
//   const ThreadWaitHook hooked(&hook);   // on a thread, for its life
//   { const BlockingWait waiting; ::getaddrinfo(...); }

#include <poll.h>

struct WaitHook {
  void (*Begins)();
  void (*Ends)();
};

// The calling thread's hook for the object's life (null: none); the one
// before it comes back at its end.
class ThreadWaitHook {
 public:
  explicit ThreadWaitHook(const WaitHook* hook);
  ~ThreadWaitHook();
  ThreadWaitHook(const ThreadWaitHook&) = delete;
  ThreadWaitHook& operator=(const ThreadWaitHook&) = delete;

 private:
  const WaitHook* FBefore;
};

// Around a blocking wait: the thread's hook is told it begins, and that it
// ended when the object goes. Make it before any lock the wait holds, so
// that it ends after the lock is let go.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  const WaitHook* FTold;
};

// One poll() as a blocking wait: on a thread with a hook, a look first,
// and the hook told only for a poll that has to wait. A socket that is
// ready already (a refused connect, an answer in the buffer) then costs
// the hook nothing; on a thread without one, poll() itself.
int PollWaiting(pollfd* fds, nfds_t count, int timeoutMs);
