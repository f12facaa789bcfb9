#include "server/servercore.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "server/serverlimits.h"

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Processors this process may run on (a CPU affinity mask included).
int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::string PeerText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

// The threads that run the handlers' blocking work, in the order it came.
class TOffloadPool {
 public:
  explicit TOffloadPool(int threads) {
    for (int i = 0; i < threads; ++i) FThreads.emplace_back([this] { Run(); });
  }
  ~TOffloadPool() { Join(); }
  TOffloadPool(const TOffloadPool&) = delete;
  TOffloadPool& operator=(const TOffloadPool&) = delete;

  void Post(std::function<void()> work) {
    {
      const std::lock_guard<std::mutex> lock(FLock);
      FQueue.push_back(std::move(work));
    }
    FWake.notify_one();
  }
  // Runs what is queued, then ends the threads.
  void Join() {
    {
      const std::lock_guard<std::mutex> lock(FLock);
      FStopping = true;
    }
    FWake.notify_all();
    for (std::thread& thread : FThreads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(FLock);
        FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
        if (FQueue.empty()) return;
        work = std::move(FQueue.front());
        FQueue.pop_front();
      }
      work();
    }
  }

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FQueue;
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};

}  // namespace

struct TServerLoop {
  explicit TServerLoop(TServerCore::TImpl& core) : Core(core) {}

  TServerCore::TImpl& Core;
  asio::io_context Context;
  asio::executor_work_guard<asio::io_context::executor_type> Work{Context.get_executor()};
  // Every loop accepts on its own copy of the listening socket: whichever
  // loop is free takes the next connection, so a burst of connects (a
  // flood that dials again the moment its connections are cut) is taken
  // by all loops at once and an honest connect queues behind no single
  // busy one.
  std::unique_ptr<tcp::acceptor> Acceptor;
  asio::steady_timer RetryTimer{Context};
  // In accept order: the front is the connection that has waited longest.
  std::list<std::unique_ptr<TServerConnectionState>> Conns;
  bool Stopping = false;
  // Every read of this loop lands here first: a connection keeps only
  // what its client sent, and a waiting one no buffer at all.
  std::array<char, kServerReadChunk> Scratch{};
  std::thread Thread;
};

struct TServerConnectionState {
  TServerConnectionState(TServerLoop& loop, tcp::socket socket)
      : Loop(loop), Socket(std::move(socket)), Timer(Loop.Context) {}

  // Ends the connection; a wait of its handler returns false.
  void Close();

  TServerLoop& Loop;
  tcp::socket Socket;
  asio::steady_timer Timer;
  std::string Peer;
  TServerConnection Conn{*this};
  TServerTask Task;
  std::list<std::unique_ptr<TServerConnectionState>>::iterator Place;
  // Waiting for the client's bytes: the state a connection may be closed
  // in to make room for a newcomer.
  bool Reading = false;
  bool Closed = false;
  // Waits of the deadline's timer that still hold a pointer to this state
  // (a changed deadline leaves the old wait to end cancelled).
  int TimerWaits = 0;
  // The handler has ended; freed once the deadline's wait is done.
  bool Released = false;
};

struct TServerCore::TImpl {
  std::vector<std::unique_ptr<TServerLoop>> Loops;
  int Cap = 1;
  // Connections not closed yet, over all loops; the cap counts these.
  std::atomic<int> Open{0};
  // Connections whose handler has not ended yet.
  std::atomic<int> Active{0};
  std::atomic<std::uint64_t> Accepted{0};
  std::atomic<std::uint64_t> Evicted{0};
  std::chrono::milliseconds Deadline{0};
  TServerHandler* Handler = nullptr;
  // Where the handlers' blocking work runs; none without offload threads.
  std::unique_ptr<TOffloadPool> Offload;

  void Accept(TServerLoop& loop);
  void Admit(TServerLoop& loop, tcp::socket socket, Clock::time_point acceptedAt);
  // Closes the oldest connection waiting for its client; false when every
  // one is busy answering.
  bool MakeRoom(TServerLoop& loop);
  static void Finished(void* context);
  static void Destroy(TServerConnectionState& state);
  static void ArmDeadline(TServerConnectionState& state);
};

void TServerCore::TImpl::ArmDeadline(TServerConnectionState& state) {
  ++state.TimerWaits;
  state.Timer.async_wait([&state](const std::error_code& waitError) {
    --state.TimerWaits;
    if (state.Released) {
      if (state.TimerWaits == 0) Destroy(state);
      return;
    }
    if (!waitError) state.Close();
  });
}

void TServerConnectionState::Close() {
  if (Closed) return;
  Closed = true;
  Loop.Core.Open.fetch_sub(1);
  std::error_code ignored;
  Socket.close(ignored);
}

void TServerCore::TImpl::Accept(TServerLoop& loop) {
  loop.Acceptor->async_accept([this, &loop](const std::error_code& error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !loop.Acceptor->is_open()) return;
    if (error) {
      if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
          error == asio::error::no_memory || error.value() == ENFILE) {
        loop.RetryTimer.expires_after(std::chrono::milliseconds(kServerAcceptRetryPauseMs));
        loop.RetryTimer.async_wait([this, &loop](const std::error_code& waitError) {
          if (!waitError && loop.Acceptor->is_open()) Accept(loop);
        });
        return;
      }
      // A client gone before its accept (or a loop that lost the race
      // for it) costs this round only.
      Accept(loop);
      return;
    }
    Accepted.fetch_add(1);
    Admit(loop, std::move(socket), Clock::now());
    Accept(loop);
  });
}

bool TServerCore::TImpl::MakeRoom(TServerLoop& loop) {
  for (auto& state : loop.Conns) {
    if (!state->Closed && state->Reading) {
      // Counted before the close, which its client may see at once.
      Evicted.fetch_add(1);
      state->Close();
      return true;
    }
  }
  return false;
}

void TServerCore::TImpl::Admit(TServerLoop& loop, tcp::socket socket,
                               Clock::time_point acceptedAt) {
  std::error_code error;
  // Room is made on the loop that took the newcomer: its own oldest
  // waiting connection goes.
  if (loop.Stopping || (Open.load() >= Cap && !MakeRoom(loop))) {
    socket.close(error);
    return;
  }
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;  // gone already
  socket.non_blocking(true, error);
  if (error) return;
  TServerConnectionState* state = nullptr;
  bool listed = false;
  try {
    auto owned = std::make_unique<TServerConnectionState>(loop, std::move(socket));
    state = owned.get();
    state->Peer = PeerText(peer);
    loop.Conns.push_back(std::move(owned));
    listed = true;
    state->Place = std::prev(loop.Conns.end());
    state->Task = (*Handler)(state->Conn);
  } catch (const std::bad_alloc&) {
    // No memory for this client: it alone is refused.
    if (listed) loop.Conns.erase(state->Place);
    return;
  }
  Open.fetch_add(1);
  Active.fetch_add(1);
  state->Timer.expires_at(acceptedAt + Deadline);
  ArmDeadline(*state);
  auto& promise = state->Task.Handle().promise();
  promise.OnDone = &Finished;
  promise.DoneContext = state;
  state->Task.Handle().resume();
}

void TServerCore::TImpl::Finished(void* context) {
  // Called from the coroutine's last suspension: its frame is freed from
  // the loop, not from inside itself.
  auto* state = static_cast<TServerConnectionState*>(context);
  asio::post(state->Loop.Context, [state] {
    state->Released = true;
    state->Close();
    state->Loop.Core.Active.fetch_sub(1);
    if (state->TimerWaits > 0) {
      state->Timer.cancel();
      return;
    }
    Destroy(*state);
  });
}

void TServerCore::TImpl::Destroy(TServerConnectionState& state) {
  TServerLoop& loop = state.Loop;
  loop.Conns.erase(state.Place);
}

// ---- the connection's waits ----------------------------------------------------

namespace {

void WaitReadable(TServerConnectionState& state, TServerConnection::ReadAwaiter& awaiter,
                  std::coroutine_handle<> handle) {
  state.Reading = true;
  state.Socket.async_wait(tcp::socket::wait_read, [&state, &awaiter,
                                                   handle](const std::error_code& error) {
    state.Reading = false;
    if (!error && !state.Closed) {
      std::error_code readError;
      const std::size_t n = state.Socket.receive(asio::buffer(state.Loop.Scratch), 0, readError);
      if (readError == asio::error::would_block || readError == asio::error::try_again) {
        WaitReadable(state, awaiter, handle);
        return;
      }
      if (!readError && n > 0) {
        awaiter.Into->append(state.Loop.Scratch.data(), n);
        awaiter.Result = true;
      }
    }
    handle.resume();
  });
}

}  // namespace

const std::string& TServerConnection::PeerIP() const { return FState->Peer; }

void TServerConnection::ShutdownSend() {
  std::error_code ignored;
  if (!FState->Closed) FState->Socket.shutdown(tcp::socket::shutdown_send, ignored);
}

bool TServerConnection::BeginRead(std::coroutine_handle<> handle, ReadAwaiter& awaiter) {
  if (FState->Closed || FState->Loop.Stopping) return false;
  WaitReadable(*FState, awaiter, handle);
  return true;
}

void TServerConnection::SetDeadline(std::int32_t ms) {
  if (FState->Closed) return;
  if (ms < 0) {
    FState->Timer.cancel();
    return;
  }
  FState->Timer.expires_after(std::chrono::milliseconds(ms));
  TServerCore::TImpl::ArmDeadline(*FState);
}

bool TServerConnection::BeginOffload(std::coroutine_handle<> handle, OffloadAwaiter& awaiter) {
  TServerCore::TImpl& core = FState->Loop.Core;
  if (!core.Offload) {
    awaiter.Work();
    return false;
  }
  // The guard keeps the loop running until the work has handed the
  // handler back to it, even while the core is stopping.
  auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
      FState->Loop.Context.get_executor());
  asio::io_context& loop = FState->Loop.Context;
  core.Offload->Post([work = std::move(awaiter.Work), guard, &loop, handle] {
    // The work reports its own outcome; one that throws has none to give.
    try {
      work();
    } catch (...) {
    }
    asio::post(loop, [handle] { handle.resume(); });
    guard->reset();
  });
  return true;
}

namespace {

// One relay between a client's connection and its adopted upstream. The
// direction's bytes wait in its own string only while they are being
// written: an idle tunnel holds no buffer beyond the two sockets.
struct TRelay {
  TRelay(TServerConnectionState& conn, TServerConnection::RelayAwaiter& awaiter,
         std::coroutine_handle<> handle)
      : Conn(conn),
        Up(conn.Loop.Context),
        Idle(conn.Loop.Context),
        Awaiter(awaiter),
        Handle(handle) {}

  struct TDirection {
    tcp::socket* From = nullptr;
    tcp::socket* To = nullptr;
    std::string Pending;
    std::uint64_t* Count = nullptr;
    bool Done = false;
  };

  TServerConnectionState& Conn;
  tcp::socket Up;
  asio::steady_timer Idle;
  TServerConnection::RelayAwaiter& Awaiter;
  std::coroutine_handle<> Handle;
  TDirection Upward;
  TDirection Downward;
  Clock::time_point LastActive = Clock::now();
  int Pending = 0;
  bool Ended = false;
};

void EndRelay(TRelay& relay) {
  if (relay.Ended) return;
  relay.Ended = true;
  std::error_code ignored;
  relay.Up.close(ignored);
  relay.Idle.cancel();
  if (!relay.Conn.Closed) relay.Conn.Socket.cancel(ignored);
}

// Called at the end of each of the relay's waits: the last one hands the
// handler back and frees the relay.
void Settle(std::shared_ptr<TRelay>& relay) {
  --relay->Pending;
  if (relay->Ended && relay->Pending == 0) relay->Handle.resume();
}

void Pump(std::shared_ptr<TRelay> relay, TRelay::TDirection& dir) {
  if (relay->Ended) return;
  ++relay->Pending;
  if (!dir.Pending.empty()) {
    asio::async_write(*dir.To, asio::buffer(dir.Pending),
                      [relay, &dir](const std::error_code& error, std::size_t n) mutable {
                        *dir.Count += n;
                        dir.Pending.clear();
                        if (error) EndRelay(*relay);
                        Pump(relay, dir);
                        Settle(relay);
                      });
    return;
  }
  dir.From->async_wait(tcp::socket::wait_read, [relay, &dir](const std::error_code& error) mutable {
    if (error || relay->Ended) {
      EndRelay(*relay);
      Settle(relay);
      return;
    }
    std::error_code readError;
    auto& scratch = relay->Conn.Loop.Scratch;
    const std::size_t n = dir.From->receive(asio::buffer(scratch), 0, readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
      Pump(relay, dir);
    } else if (!readError && n > 0) {
      dir.Pending.assign(scratch.data(), n);
      relay->LastActive = Clock::now();
      Pump(relay, dir);
    } else if (readError && readError != asio::error::eof) {
      EndRelay(*relay);
    } else {
      // This side has said all it will: the other side hears so, and the
      // other direction goes on until it ends too.
      dir.Done = true;
      std::error_code ignored;
      dir.To->shutdown(tcp::socket::shutdown_send, ignored);
      if (relay->Upward.Done && relay->Downward.Done) EndRelay(*relay);
    }
    Settle(relay);
  });
}

void WatchIdle(std::shared_ptr<TRelay> relay) {
  const auto idle = std::chrono::milliseconds(relay->Awaiter.IdleMs);
  ++relay->Pending;
  relay->Idle.expires_at(relay->LastActive + idle);
  relay->Idle.async_wait([relay, idle](const std::error_code& error) mutable {
    if (!error && !relay->Ended) {
      if (Clock::now() - relay->LastActive >= idle) {
        relay->Awaiter.Result.Idle = true;
        EndRelay(*relay);
      } else {
        WatchIdle(relay);
      }
    }
    Settle(relay);
  });
}

}  // namespace

bool TServerConnection::BeginRelay(std::coroutine_handle<> handle, RelayAwaiter& awaiter) {
  const int fd = awaiter.Upstream;
  if (FState->Closed || FState->Loop.Stopping) {
    ::close(fd);
    return false;
  }
  auto relay = std::make_shared<TRelay>(*FState, awaiter, handle);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                  local.ss_family == AF_INET6;
  std::error_code error;
  relay->Up.assign(v6 ? tcp::v6() : tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return false;
  }
  relay->Up.non_blocking(true, error);
  relay->Upward = {&FState->Socket, &relay->Up, std::move(awaiter.ToUpstream),
                   &awaiter.Result.ToUpstream, false};
  relay->Downward = {&relay->Up, &FState->Socket, std::move(awaiter.ToClient),
                     &awaiter.Result.ToClient, false};
  Pump(relay, relay->Upward);
  Pump(relay, relay->Downward);
  WatchIdle(relay);
  return true;
}

bool TServerConnection::BeginWrite(std::coroutine_handle<> handle, WriteAwaiter& awaiter) {
  if (FState->Closed || FState->Loop.Stopping) return false;
  asio::async_write(FState->Socket, asio::buffer(awaiter.Bytes.data(), awaiter.Bytes.size()),
                    [&awaiter, handle](const std::error_code& error, std::size_t) {
                      awaiter.Result = !error;
                      handle.resume();
                    });
  return true;
}

// ---- the core ------------------------------------------------------------------

namespace {

// Stops a loop from its own thread: no accept more, every connection
// ended (each handler's wait returns false), and the loop's run returns
// once the last handler has been freed.
void StopLoop(TServerLoop& loop) {
  asio::post(loop.Context, [&loop] {
    std::error_code ignored;
    loop.Acceptor->close(ignored);
    loop.RetryTimer.cancel();
    loop.Stopping = true;
    for (auto& state : loop.Conns) state->Close();
    loop.Work.reset();
  });
}

}  // namespace

TServerCore::TServerCore(TServerOptions options, TServerHandler handler)
    : FOptions(std::move(options)), FHandler(std::move(handler)) {}

TServerCore::~TServerCore() { Stop(); }

int TServerCore::ActiveConnections() const { return FImpl ? FImpl->Active.load() : 0; }

std::uint64_t TServerCore::AcceptedConnections() const {
  return FImpl ? FImpl->Accepted.load() : FAcceptedBefore;
}

std::uint64_t TServerCore::EvictedConnections() const {
  return FImpl ? FImpl->Evicted.load() : FEvictedBefore;
}

bool TServerCore::Start() {
  const std::lock_guard<std::mutex> lock(FStopLock);
  if (FImpl) return true;
  try {
    return StartLocked();
  } catch (const std::system_error& e) {
    // An event loop's own descriptors refused (no file, no memory).
    FErrorText = std::string("cannot start the server: ") + e.what();
    return false;
  }
}

namespace {

// The connections the server may hold: what was asked, but below the
// open-file limit less what the server keeps for itself.
int CapBelowFileLimit(int wanted) {
  int cap = wanted;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const long room = static_cast<long>(files.rlim_cur) - kServerDescriptorReserve;
    cap = static_cast<int>(std::clamp<long>(room, 1, cap));
  }
  return cap;
}

// The listening socket on the first loop; error says why there is none.
std::unique_ptr<tcp::acceptor> OpenListener(asio::io_context& context, const std::string& ip,
                                            const std::string& port, std::error_code& error) {
  tcp::resolver resolver(context);
  const auto endpoints = resolver.resolve(ip, port, tcp::resolver::passive, error);
  auto acceptor = std::make_unique<tcp::acceptor>(context);
  if (!error && endpoints.empty()) error = asio::error::host_not_found;
  if (!error) {
    const tcp::endpoint endpoint = *endpoints.begin();
    acceptor->open(endpoint.protocol(), error);
    // A restarted server binds its port again while the last run's
    // connections still linger in TIME_WAIT.
    if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(tcp::acceptor::max_listen_connections, error);
    if (!error) acceptor->non_blocking(true, error);
  }
  return acceptor;
}

// Every loop but the first accepts on a copy of the first one's listener;
// the failure in words, or "".
std::string ShareListener(std::vector<std::unique_ptr<TServerLoop>>& loops, int listening,
                          const tcp::endpoint& local) {
  for (std::size_t i = 1; i < loops.size(); ++i) {
    TServerLoop& loop = *loops[i];
    const int copy = ::dup(listening);
    if (copy < 0) return std::string("cannot listen on every event loop: ") + std::strerror(errno);
    std::error_code error;
    loop.Acceptor = std::make_unique<tcp::acceptor>(loop.Context);
    loop.Acceptor->assign(local.protocol(), copy, error);
    if (!error) loop.Acceptor->non_blocking(true, error);
    if (error) {
      ::close(copy);
      return "cannot listen on every event loop: " + error.message();
    }
  }
  return {};
}

// A thread for each loop; the failure in words, or "". When the system
// refuses one, the loops that run stop at once, and the pending accepts of
// the others go with their contexts.
std::string RunLoops(std::vector<std::unique_ptr<TServerLoop>>& loops) {
  try {
    for (auto& loop : loops) {
      TServerLoop* const l = loop.get();
      l->Thread = std::thread([l] { l->Context.run(); });
    }
  } catch (const std::system_error& e) {
    for (auto& loop : loops) {
      if (loop->Thread.joinable()) StopLoop(*loop);
    }
    for (auto& loop : loops) {
      if (loop->Thread.joinable()) loop->Thread.join();
    }
    return std::string("the system refused the server its threads: ") + e.what();
  }
  return {};
}

}  // namespace

bool TServerCore::StartLocked() {
  if (FOptions.MaxConnections < 1) {
    FErrorText = "the server needs at least one connection";
    return false;
  }
  const int cap = CapBelowFileLimit(FOptions.MaxConnections);
  int loops = FOptions.Threads > 0 ? FOptions.Threads : ProcessorCount();
  loops = std::clamp(loops, 1, std::min(kServerMaxLoops, cap));

  auto impl = std::make_unique<TImpl>();
  impl->Deadline = std::chrono::milliseconds(FOptions.ConnectionDeadlineMs);
  impl->Handler = &FHandler;
  impl->Cap = cap;
  if (FOptions.OffloadThreads > 0)
    impl->Offload = std::make_unique<TOffloadPool>(FOptions.OffloadThreads);
  for (int i = 0; i < loops; ++i) impl->Loops.push_back(std::make_unique<TServerLoop>(*impl));

  std::error_code error;
  auto acceptor = OpenListener(impl->Loops.front()->Context, FOptions.IP, FOptions.Port, error);
  if (error) {
    FErrorText =
        "cannot listen on " + FOptions.IP + " port " + FOptions.Port + ": " + error.message();
    return false;
  }
  const tcp::endpoint local = acceptor->local_endpoint(error);
  FLocalIP = local.address().to_string();
  FLocalPort = local.port();
  FCap = cap;
  const int listening = acceptor->native_handle();
  impl->Loops.front()->Acceptor = std::move(acceptor);
  FErrorText = ShareListener(impl->Loops, listening, local);
  if (!FErrorText.empty()) return false;
  for (auto& loop : impl->Loops) impl->Accept(*loop);
  FErrorText = RunLoops(impl->Loops);
  if (!FErrorText.empty()) return false;
  FImpl = std::move(impl);
  return true;
}

void TServerCore::Stop() {
  const std::lock_guard<std::mutex> lock(FStopLock);
  if (!FImpl) return;
  TImpl& impl = *FImpl;
  for (auto& loop : impl.Loops) StopLoop(*loop);
  for (auto& loop : impl.Loops) loop->Thread.join();
  if (impl.Offload) impl.Offload->Join();
  FAcceptedBefore = impl.Accepted.load();
  FEvictedBefore = impl.Evicted.load();
  FImpl.reset();
}
