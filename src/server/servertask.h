#pragma once
// The coroutine a connection's handler is: it starts when the core has
// the connection ready and tells the core when it has run to its end, so
// that the core frees the connection after it. Nothing of the event loop
// shows here; the waits a handler makes are the connection's
// (servercore.h).

#include <coroutine>
#include <utility>

class TServerTask {
 public:
  struct promise_type {
    // Called once the handler returned (or threw); set by the core.
    void (*OnDone)(void* context) = nullptr;
    void* DoneContext = nullptr;

    TServerTask get_return_object() {
      return TServerTask(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> handle) noexcept {
        promise_type& promise = handle.promise();
        if (promise.OnDone != nullptr) promise.OnDone(promise.DoneContext);
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // A handler that throws (out of memory for one client's answer) ends
    // its own connection and no other.
    void unhandled_exception() noexcept {}
  };

  TServerTask() = default;
  TServerTask(TServerTask&& other) noexcept : FHandle(std::exchange(other.FHandle, {})) {}
  TServerTask& operator=(TServerTask&& other) noexcept {
    if (this != &other) {
      Reset();
      FHandle = std::exchange(other.FHandle, {});
    }
    return *this;
  }
  TServerTask(const TServerTask&) = delete;
  TServerTask& operator=(const TServerTask&) = delete;
  ~TServerTask() { Reset(); }

  std::coroutine_handle<promise_type> Handle() const { return FHandle; }

 private:
  explicit TServerTask(std::coroutine_handle<promise_type> handle) : FHandle(handle) {}
  void Reset() {
    if (FHandle) FHandle.destroy();
    FHandle = {};
  }

  std::coroutine_handle<promise_type> FHandle;
};
