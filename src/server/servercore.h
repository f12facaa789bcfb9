#pragma once
// The serving core: listeners, event loops, per-connection deadlines, the
// connection cap and a graceful stop, for any server of this program (the
// judge, the gateway's fronts). A handler is one coroutine per connection
// (servertask.h) that waits on its connection top-down:
//
//   TServerTask Serve(TServerConnection& conn) {
//     while (co_await conn.ReadSome(buffer)) { ... co_await conn.WriteAll(answer); }
//   }
//
// Many connections share one event loop thread; no wait of one client
// holds another. Every connection ends by ConnectionDeadlineMs after its
// accept, whatever it does (its head deadline is counted from the accept,
// not from its first byte or the first read).
//
// Past the cap the listener never stops accepting: the connection that has
// waited longest for its client's bytes is closed to make room for the
// newcomer. Parking the listener at the cap would make every newcomer
// queue behind whoever holds the slots, so a few slow or silent clients
// shut everyone else out until their deadlines pass, again and again if
// they reconnect. Closing the newcomer would do the same. The oldest
// waiting connection is the one whose client has had the most time to
// send and has not, and the one its deadline would cut first anyway; an
// honest client sends its head within a round trip of its accept, so it
// is only closed when more connections than the cap arrive within that
// round trip. A connection that is writing its answer is never chosen;
// when every one is, the newcomer is closed. Each loop accepts for
// itself and makes room among its own connections.
//
// The core's public headers hold no event-loop types: whatever a handler
// needs goes through TServerConnection.

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/servertask.h"

struct TServerConnectionState;

// One accepted connection as its handler sees it. Lives until the
// handler's coroutine has ended.
class TServerConnection {
 public:
  explicit TServerConnection(TServerConnectionState& state) : FState(&state) {}

  TServerConnection(const TServerConnection&) = delete;
  TServerConnection& operator=(const TServerConnection&) = delete;

  // The client's address; an IPv4 client of a listener on an IPv6
  // address shows as a.b.c.d, not ::ffff:a.b.c.d.
  const std::string& PeerIP() const;

  struct ReadAwaiter {
    TServerConnection* Conn;
    std::string* Into;
    bool Result = false;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) { return Conn->BeginRead(handle, *this); }
    bool await_resume() const noexcept { return Result; }
  };
  struct OffloadAwaiter {
    TServerConnection* Conn;
    std::function<void()> Work;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) { return Conn->BeginOffload(handle, *this); }
    void await_resume() const noexcept {}
  };
  // What a relay carried, and why it ended.
  struct RelayOutcome {
    std::uint64_t ToUpstream = 0;
    std::uint64_t ToClient = 0;
    // Neither side sent for the idle time.
    bool Idle = false;
  };
  struct RelayAwaiter {
    TServerConnection* Conn;
    int Upstream;
    std::string ToUpstream;
    std::string ToClient;
    std::int32_t IdleMs;
    RelayOutcome Result;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) { return Conn->BeginRelay(handle, *this); }
    RelayOutcome await_resume() const noexcept { return Result; }
  };
  struct WriteAwaiter {
    TServerConnection* Conn;
    std::string_view Bytes;
    bool Result = false;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) { return Conn->BeginWrite(handle, *this); }
    bool await_resume() const noexcept { return Result; }
  };

  // Waits until the client sends and appends what came to `into`: true,
  // or false once the connection is over (the client closed it, its
  // deadline passed, the core closed it for a newcomer or is stopping).
  ReadAwaiter ReadSome(std::string& into) { return ReadAwaiter{this, &into}; }
  // Sends all of `bytes` (which must outlive the wait): false when the
  // connection ended first.
  WriteAwaiter WriteAll(std::string_view bytes) { return WriteAwaiter{this, bytes}; }
  // Tells the client nothing more comes, while its bytes are still read:
  // a close with unread bytes would reset the connection and could cost
  // the client the answer it has not read yet.
  void ShutdownSend();
  // The connection now ends `ms` from this moment in place of its old
  // deadline; -1: no deadline at all (a relay bounds itself by its idle
  // time). Call from the handler.
  void SetDeadline(std::int32_t ms);
  // Runs `work` on the core's worker threads and resumes the handler on
  // its own loop once it returned: blocking work (a dial through a proxy)
  // never holds the loop's other connections. The work must be bounded in
  // time, as the core's stop waits for it.
  OffloadAwaiter Offload(std::function<void()> work) {
    return OffloadAwaiter{this, std::move(work)};
  }
  // Adopts the connected socket `upstream` (closed when the relay ends,
  // whatever happens) and relays both ways: `toUpstream` and `toClient`
  // go first (bytes already read from either side). An end of one
  // direction is passed on as a half close; the relay ends when both
  // directions have ended, on an error of either side, when neither side
  // sent for `idleMs`, or when the connection is closed by the core.
  RelayAwaiter Relay(int upstream, std::string toUpstream, std::string toClient,
                     std::int32_t idleMs) {
    return RelayAwaiter{this, upstream, std::move(toUpstream), std::move(toClient), idleMs, {}};
  }

 private:
  // Start the wait; false when it completed at once (the awaiter holds
  // the result and the coroutine goes on without suspending).
  bool BeginRead(std::coroutine_handle<> handle, ReadAwaiter& awaiter);
  bool BeginWrite(std::coroutine_handle<> handle, WriteAwaiter& awaiter);
  bool BeginOffload(std::coroutine_handle<> handle, OffloadAwaiter& awaiter);
  bool BeginRelay(std::coroutine_handle<> handle, RelayAwaiter& awaiter);

  TServerConnectionState* FState;
};

struct TServerOptions {
  // The address and port to listen on; port "0" lets the system pick one.
  std::string IP = "127.0.0.1";
  std::string Port = "0";
  // Connections open at once; held below the process's open-file limit.
  int MaxConnections = 1024;
  // Event loop threads; 0: one per processor this process may run on.
  int Threads = 0;
  std::int32_t ConnectionDeadlineMs = 10000;
  // Threads for the handlers' Offload work; 0: none (an Offload runs its
  // work on the loop itself).
  int OffloadThreads = 0;
};

// Makes the coroutine that serves one connection.
using TServerHandler = std::function<TServerTask(TServerConnection&)>;

class TServerCore {
 public:
  TServerCore(TServerOptions options, TServerHandler handler);
  // Stops the server when it still runs.
  ~TServerCore();

  TServerCore(const TServerCore&) = delete;
  TServerCore& operator=(const TServerCore&) = delete;

  // Binds, listens and starts the event loops; false (and ErrorText())
  // when the address cannot be had or the system refuses the threads.
  bool Start();
  // Thread-safe: stops accepting, ends every connection (each handler's
  // wait returns false) and waits for the loops to end.
  void Stop();

  const std::string& ErrorText() const { return FErrorText; }
  const std::string& LocalIP() const { return FLocalIP; }
  std::int32_t LocalPort() const { return FLocalPort; }
  // The cap in force: MaxConnections, or less under the open-file limit.
  int ConnectionCap() const { return FCap; }
  // Connections open at this moment.
  int ActiveConnections() const;
  // Connections accepted since the start.
  std::uint64_t AcceptedConnections() const;
  // Connections closed to make room for a newcomer past the cap.
  std::uint64_t EvictedConnections() const;

  struct TImpl;

 private:
  bool StartLocked();

  TServerOptions FOptions;
  TServerHandler FHandler;
  std::unique_ptr<TImpl> FImpl;
  std::mutex FStopLock;
  std::string FErrorText;
  std::string FLocalIP;
  std::int32_t FLocalPort = 0;
  int FCap = 0;
  // The counts of the last run, kept after Stop().
  std::uint64_t FAcceptedBefore = 0;
  std::uint64_t FEvictedBefore = 0;
};
