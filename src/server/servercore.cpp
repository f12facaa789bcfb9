#include "server/servercore.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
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

}  // namespace

struct TServerLoop {
  TServerLoop(TServerCore::TImpl& core, int cap) : Core(core), Cap(cap) {}

  TServerCore::TImpl& Core;
  asio::io_context Context;
  asio::executor_work_guard<asio::io_context::executor_type> Work{Context.get_executor()};
  // In accept order: the front is the connection that has waited longest.
  std::list<std::unique_ptr<TServerConnectionState>> Conns;
  // Connections not closed yet; the cap counts these.
  int Open = 0;
  int Cap;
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
  void Close() {
    if (Closed) return;
    Closed = true;
    --Loop.Open;
    std::error_code ignored;
    Socket.close(ignored);
  }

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
  // The deadline's wait still holds a pointer to this state.
  bool TimerPending = false;
  // The handler has ended; freed once the deadline's wait is done.
  bool Released = false;
};

struct TServerCore::TImpl {
  std::vector<std::unique_ptr<TServerLoop>> Loops;
  std::unique_ptr<tcp::acceptor> Acceptor;
  std::unique_ptr<asio::steady_timer> RetryTimer;
  std::size_t Next = 0;
  std::atomic<int> Active{0};
  std::atomic<std::uint64_t> Accepted{0};
  std::atomic<std::uint64_t> Evicted{0};
  std::chrono::milliseconds Deadline{0};
  TServerHandler* Handler = nullptr;

  void Accept();
  void Admit(TServerLoop& loop, tcp::socket socket, Clock::time_point acceptedAt);
  // Closes the oldest connection waiting for its client; false when every
  // one is busy answering.
  bool MakeRoom(TServerLoop& loop);
  static void Finished(void* context);
  static void Destroy(TServerConnectionState& state);
  // Joins every loop thread that runs.
  void JoinLoops();
};

void TServerCore::TImpl::Accept() {
  TServerLoop& target = *Loops[Next];
  Next = (Next + 1) % Loops.size();
  Acceptor->async_accept(
      target.Context, [this, &target](const std::error_code& error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !Acceptor->is_open()) return;
        if (error) {
          if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
              error == asio::error::no_memory || error.value() == ENFILE) {
            RetryTimer->expires_after(std::chrono::milliseconds(kServerAcceptRetryPauseMs));
            RetryTimer->async_wait([this](const std::error_code& waitError) {
              if (!waitError && Acceptor->is_open()) Accept();
            });
            return;
          }
          // A client gone before its accept costs this round only.
          Accept();
          return;
        }
        Accepted.fetch_add(1);
        const Clock::time_point acceptedAt = Clock::now();
        asio::post(target.Context, [this, &target, s = std::move(socket), acceptedAt]() mutable {
          Admit(target, std::move(s), acceptedAt);
        });
        Accept();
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
  if (loop.Stopping || (loop.Open >= loop.Cap && !MakeRoom(loop))) {
    socket.close(error);
    return;
  }
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return;  // gone already
  socket.non_blocking(true, error);
  if (error) return;
  TServerConnectionState* state = nullptr;
  try {
    auto owned = std::make_unique<TServerConnectionState>(loop, std::move(socket));
    state = owned.get();
    state->Peer = PeerText(peer);
    loop.Conns.push_back(std::move(owned));
    state->Place = std::prev(loop.Conns.end());
    state->Task = (*Handler)(state->Conn);
  } catch (const std::bad_alloc&) {
    // No memory for this client: it alone is refused.
    if (state != nullptr) loop.Conns.erase(state->Place);
    return;
  }
  ++loop.Open;
  Active.fetch_add(1);
  state->Timer.expires_at(acceptedAt + Deadline);
  state->TimerPending = true;
  state->Timer.async_wait([state](const std::error_code& waitError) {
    state->TimerPending = false;
    if (state->Released) {
      Destroy(*state);
      return;
    }
    if (!waitError) state->Close();
  });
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
    if (state->TimerPending) {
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

void TServerCore::TImpl::JoinLoops() {
  for (auto& loop : Loops) {
    loop->Work.reset();
    if (loop->Thread.joinable()) loop->Thread.join();
  }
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

bool TServerCore::StartLocked() {
  if (FOptions.MaxConnections < 1) {
    FErrorText = "the server needs at least one connection";
    return false;
  }
  int cap = FOptions.MaxConnections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const long room = static_cast<long>(files.rlim_cur) - kServerDescriptorReserve;
    cap = static_cast<int>(std::clamp<long>(room, 1, cap));
  }
  int loops = FOptions.Threads > 0 ? FOptions.Threads : ProcessorCount();
  loops = std::clamp(loops, 1, std::min(kServerMaxLoops, cap));

  auto impl = std::make_unique<TImpl>();
  impl->Deadline = std::chrono::milliseconds(FOptions.ConnectionDeadlineMs);
  impl->Handler = &FHandler;
  for (int i = 0; i < loops; ++i)
    impl->Loops.push_back(
        std::make_unique<TServerLoop>(*impl, cap / loops + (i < cap % loops ? 1 : 0)));

  asio::io_context& first = impl->Loops.front()->Context;
  std::error_code error;
  tcp::resolver resolver(first);
  const auto endpoints =
      resolver.resolve(FOptions.IP, FOptions.Port, tcp::resolver::passive, error);
  auto acceptor = std::make_unique<tcp::acceptor>(first);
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
  if (error) {
    FErrorText =
        "cannot listen on " + FOptions.IP + " port " + FOptions.Port + ": " + error.message();
    return false;
  }
  const tcp::endpoint local = acceptor->local_endpoint(error);
  FLocalIP = local.address().to_string();
  FLocalPort = local.port();
  FCap = cap;
  impl->Acceptor = std::move(acceptor);
  impl->RetryTimer = std::make_unique<asio::steady_timer>(first);
  impl->Accept();

  try {
    for (auto& loop : impl->Loops) {
      TServerLoop* const l = loop.get();
      l->Thread = std::thread([l] { l->Context.run(); });
    }
  } catch (const std::system_error& e) {
    FErrorText = std::string("the system refused the server its threads: ") + e.what();
    asio::post(first, [raw = impl.get()] {
      std::error_code ignored;
      raw->Acceptor->close(ignored);
      raw->RetryTimer->cancel();
    });
    impl->JoinLoops();
    // The first loop never ran when its own thread was refused: its
    // pending accept goes with its context.
    return false;
  }
  FImpl = std::move(impl);
  return true;
}

void TServerCore::Stop() {
  const std::lock_guard<std::mutex> lock(FStopLock);
  if (!FImpl) return;
  TImpl& impl = *FImpl;
  // The listener closes first and on its own loop: every connection it
  // accepted is then queued on its loop before that loop is told to stop.
  std::promise<void> listenerClosed;
  asio::post(impl.Loops.front()->Context, [&impl, &listenerClosed] {
    std::error_code ignored;
    impl.Acceptor->close(ignored);
    impl.RetryTimer->cancel();
    listenerClosed.set_value();
  });
  listenerClosed.get_future().wait();
  for (auto& loop : impl.Loops) {
    TServerLoop* const l = loop.get();
    asio::post(l->Context, [l] {
      l->Stopping = true;
      for (auto& state : l->Conns) state->Close();
      l->Work.reset();
    });
  }
  for (auto& loop : impl.Loops) loop->Thread.join();
  FAcceptedBefore = impl.Accepted.load();
  FEvictedBefore = impl.Evicted.load();
  FImpl.reset();
}
