/*
 * Accepts loopback connections on a background thread and runs the test's script on each through a
 * ScriptPeer. Serve polls the listener and passes each connection to RunScript, either inline or
 * on a thread of its own. The reading calls go through Fill, which keeps new bytes twice: as
 * pending input for the script and as a full record copied to the server under FLock. Two flags
 * end the work: FStop cuts waits short, while FDraining lets waiting connections and their scripts
 * finish first.
 */
#include "support/scriptserver.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zentrelix::test {
namespace {

// Every wait is cut into slices this long, so that a stopping server ends
// its script at once.
constexpr int kSliceMs = 20;

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

Clock::time_point NextSlice(Clock::time_point deadline) {
  return std::min(deadline, After(kSliceMs));
}

}  // namespace

ScriptPeer::ScriptPeer(Fd fd, int index, ScriptServer& server)
    : FFd(std::move(fd)), FIndex(index), FServer(server) {}

// Reads at least once even if the deadline has passed. A slice that times out only loops, so a 50
// ms wait runs as about 20, 20 and 10 ms. A stopping server looks like TimedOut to the caller, and
// a connection the script closed itself gives Closed.
ReadResult ScriptPeer::Fill(Clock::time_point deadline) {
  if (!FFd.Valid()) return ReadResult::Closed;
  while (!FServer.Stopping()) {
    const std::size_t before = FReceived.size();
    const ReadResult got = ReadSome(FFd.Get(), FReceived, NextSlice(deadline));
    if (got == ReadResult::Data) {
      // ReadSome appends to FReceived, so only the tail is new: with 10 bytes held and 4 arriving,
      // `before` is 10 and just those 4 become pending.
      FPending.append(FReceived, before, std::string::npos);
      FServer.Record(FIndex, FReceived);
      return got;
    }
    if (got == ReadResult::Closed || MsLeft(deadline) == 0) return got;
  }
  return ReadResult::TimedOut;
}

std::string ScriptPeer::Take(std::size_t count) {
  count = std::min(count, FPending.size());
  std::string out = FPending.substr(0, count);
  FPending.erase(0, count);
  return out;
}

std::string ScriptPeer::Read(std::size_t count, int waitMs) {
  const auto deadline = After(waitMs);
  while (FPending.size() < count && Fill(deadline) == ReadResult::Data) {
  }
  return Take(count);
}

std::string ScriptPeer::ReadUntil(std::string_view token, int waitMs) {
  const auto deadline = After(waitMs);
  for (;;) {
    // Searches all pending bytes again after each read, so a token split across two arrivals is
    // still found. Bytes after the token stay pending for the next read.
    const std::size_t at = FPending.find(token);
    if (at != std::string::npos) return Take(at + token.size());
    if (Fill(deadline) != ReadResult::Data) return std::string();
  }
}

std::string ScriptPeer::ReadToClose(int waitMs) {
  const auto deadline = After(waitMs);
  while (Fill(deadline) == ReadResult::Data) {
  }
  return Take(FPending.size());
}

bool ScriptPeer::WaitClosed(int waitMs) {
  const auto deadline = After(waitMs);
  for (;;) {
    const ReadResult got = Fill(deadline);
    if (got == ReadResult::Closed) return true;
    if (got == ReadResult::TimedOut) return false;
  }
}

bool ScriptPeer::Send(std::string_view bytes) {
  return FFd.Valid() && SendAll(FFd.Get(), bytes, kPeerWaitMs);
}

std::size_t ScriptPeer::Trickle(std::string_view bytes, int pauseMs) {
  std::size_t sent = 0;
  for (const char c : bytes) {
    if (FServer.Stopping() || !Send(std::string_view(&c, 1))) break;
    ++sent;
    Idle(pauseMs);
  }
  return sent;
}

bool ScriptPeer::Flood(std::string_view pattern, int durationMs) {
  const auto deadline = After(durationMs);
  while (FFd.Valid() && !FServer.Stopping() && MsLeft(deadline) > 0) {
    // Waits until the client takes more, so that one that stopped reading
    // does not hold this thread in a blocked send.
    pollfd entry{FFd.Get(), POLLOUT, 0};
    const int ready = ::poll(&entry, 1, std::min(MsLeft(deadline), kSliceMs));
    if (ready < 0 && errno != EINTR) return true;
    if (ready > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0) return true;
    if (ready <= 0) continue;
    // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n =
        ::send(FFd.Get(), pattern.data(), pattern.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

void ScriptPeer::Idle(int ms) {
  const auto deadline = After(ms);
  while (!FServer.Stopping() && MsLeft(deadline) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(MsLeft(deadline), kSliceMs)));
  }
}

bool ScriptPeer::WaitUntil(const std::function<bool()>& condition, int waitMs) {
  const auto deadline = After(waitMs);
  // The condition is tested before the clock, so one that already holds succeeds even with a wait
  // of 0.
  while (!condition()) {
    if (FServer.Stopping() || MsLeft(deadline) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(MsLeft(deadline), 2)));
  }
  return true;
}

void ScriptPeer::Close() { FFd.Reset(); }

ScriptServer::ScriptServer(Script script, ScriptServerOptions options)
    : FScript(std::move(script)),
      FListen(options.host, options.backlog),
      FConcurrent(options.concurrent) {
  if (!FListen.Valid()) {
    // No thread exists yet, so no lock is needed. With this false, WaitScriptsEnded returns at
    // once instead of waiting out its time.
    FServing = false;
    return;
  }
  FThread = std::thread([this] { Serve(); });
}

ScriptServer::~ScriptServer() {
  FStop.store(true);
  if (FThread.joinable()) FThread.join();
}

std::string ScriptServer::Url(const std::string& path) const {
  return "http://" + HostPort() + path;
}

std::string ScriptServer::Finish() {
  FDraining.store(true);
  if (FThread.joinable()) FThread.join();
  return Received(0);
}

bool ScriptServer::WaitScriptsEnded(int count, int waitMs) {
  std::unique_lock<std::mutex> lock(FLock);
  // The end of serving also wakes the wait, as no further script can end then. The count is
  // therefore checked again: waiting for 3 when only 2 ran gives false without using up the time.
  return FChanged.wait_for(lock, std::chrono::milliseconds(waitMs), [&] {
    return FScriptsEnded >= count || !FServing;
  }) && FScriptsEnded >= count;
}

std::string ScriptServer::Received(int index) const {
  std::lock_guard<std::mutex> lock(FLock);
  const auto at = static_cast<std::size_t>(index);
  return at < FReceived.size() ? FReceived[at] : std::string();
}

std::vector<std::string> ScriptServer::AllReceived() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FReceived;
}

void ScriptServer::Record(int index, const std::string& received) {
  std::lock_guard<std::mutex> lock(FLock);
  const auto at = static_cast<std::size_t>(index);
  if (FReceived.size() <= at) FReceived.resize(at + 1);
  FReceived[at] = received;
}

void ScriptServer::Serve() {
  int index = 0;
  while (!FStop.load()) {
    // A server that is finishing takes the connections already waiting, and
    // no more: the client made all of its own before it asked.
    const bool draining = FDraining.load();
    pollfd entry{FListen.Get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, draining ? 0 : kSliceMs);
    if (ready <= 0) {
      if (draining) break;
      continue;
    }
    Fd connection(::accept4(FListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.Valid()) continue;
    // Makes the entry before the connection is counted, so a client that sends nothing still has
    // its place in AllReceived().
    Record(index, std::string());
    FAccepted.fetch_add(1);
    if (FConcurrent) {
      // `index` is captured by value because the loop increments it while the script runs.
      FScripts.emplace_back([this, fd = connection.Release(), index] { RunScript(Fd(fd), index); });
    } else {
      RunScript(std::move(connection), index);
    }
    ++index;
  }
  // Joined before FServing goes false, or WaitScriptsEnded could give up while scripts are still
  // running.
  for (std::thread& script : FScripts) script.join();
  std::lock_guard<std::mutex> lock(FLock);
  FServing = false;
  FChanged.notify_all();
}

void ScriptServer::RunScript(Fd connection, int index) {
  {
    // The inner scope destroys the peer before the script counts as ended, and keeps FLock free
    // while the script runs, since Record takes it too.
    ScriptPeer peer(std::move(connection), index, *this);
    FScript(peer);
  }
  std::lock_guard<std::mutex> lock(FLock);
  ++FScriptsEnded;
  FChanged.notify_all();
}

namespace {

// Long enough for any fetch of the tests to wait out its timeout.
constexpr int kSilenceMs = 120'000;

}  // namespace

SilentServer::SilentServer()
    : FServer(
          [this](ScriptPeer& peer) {
            // Read returns empty on a close, a timeout or a stop, so only clients that sent a byte
            // are counted. FSpoken is declared before FServer and so outlives the threads that use
            // it.
            if (!peer.Read(1, kSilenceMs).empty()) FSpoken.fetch_add(1);
            peer.WaitClosed(kSilenceMs);
          },
          ScriptServerOptions{"127.0.0.1", 64, true}) {}

}  // namespace zentrelix::test
