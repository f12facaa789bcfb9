// Event plumbing of the lab: epoll interest, buffered writes, timers,
// upstream connects and the byte relay between a client and its upstream.
#include "lab/labserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace zentrelix::lab {

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::Site:
      return "site";
    case Role::Socks5:
      return "socks5";
    case Role::Socks5Auth:
      return "socks5auth";
    case Role::Socks4:
      return "socks4";
    case Role::Http:
      return "http";
    case Role::HttpAuth:
      return "httpauth";
    case Role::Refuse:
      return "refuse";
    case Role::Silent:
      return "silent";
    case Role::Syndrop:
      return "syndrop";
    case Role::Badshake:
      return "badshake";
    case Role::Slow:
      return "slow";
    case Role::Judge:
      return "judge";
    case Role::HttpXff:
      return "httpxff";
    case Role::HttpVia:
      return "httpvia";
  }
  // Reached when the value matches no case. With no default in the switch, compilers can warn
  // about a role that has no name here.
  return "?";
}

LabServer::LabServer(LabSettings settings) : FSettings(std::move(settings)) {
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
}

// Standard input and the signal descriptor are skipped because the server did not open them. Held
// descriptors have no Conn entry and are closed from their own list.
LabServer::~LabServer() {
  for (auto& [id, conn] : FConns)
    if (conn->fd >= 0 && conn->phase != Phase::Stdin && conn->phase != Phase::Signal)
      ::close(conn->fd);
  for (int fd : FHeld) ::close(fd);
  ::close(FEpoll);
}

LabServer::Conn& LabServer::NewConn(int fd, Role role, Phase phase) {
  auto conn = std::make_unique<Conn>();
  conn->id = FNextId++;
  conn->fd = fd;
  conn->role = role;
  conn->phase = phase;
  conn->events = EPOLLIN;
  epoll_event ev{};
  ev.events = conn->events;
  // Events carry the id rather than a pointer, so each one has to go through Find and cannot reach
  // a freed object. Ids only grow, so a late event or timer never hits a newer connection.
  ev.data.u64 = conn->id;
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0)
    throw std::runtime_error("epoll_ctl add failed");
  Conn& ref = *conn;
  // The map owns the object through a unique_ptr, so the returned reference stays valid while
  // other connections are added or removed.
  FConns.emplace(ref.id, std::move(conn));
  return ref;
}

LabServer::Conn* LabServer::Find(std::uint64_t id) {
  auto it = FConns.find(id);
  return it == FConns.end() ? nullptr : it->second.get();
}

void LabServer::AddListener(int fd, Role role) { NewConn(fd, role, Phase::Listener); }

void LabServer::Hold(int fd) { FHeld.push_back(fd); }

void LabServer::WatchStdin() {
  int flags = fcntl(0, F_GETFL);
  if (flags < 0) return;
  fcntl(0, F_SETFL, flags | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The id is taken from the counter only once epoll accepts the descriptor, so a failed add uses
  // up no id and leaves no entry behind.
  ev.data.u64 = FNextId;
  // A regular file or /dev/null cannot be watched; then only the deadline
  // and the signals end the lab.
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, 0, &ev) != 0) return;
  auto conn = std::make_unique<Conn>();
  conn->id = FNextId++;
  conn->fd = 0;
  conn->phase = Phase::Stdin;
  conn->events = EPOLLIN;
  FConns.emplace(conn->id, std::move(conn));
}

// Closing is deferred: the object moves to the graveyard and is freed after
// the current batch of events, so callers up the stack may still look at
// it (fd < 0 marks it dead) and stale events for its id find nothing.
void LabServer::Close(Conn& c) {
  // Makes a second Close on the same object do nothing, which matters because closing one side can
  // lead to closing the other.
  if (c.fd < 0) return;
  epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  c.fd = -1;
  auto it = FConns.find(c.id);
  // Ownership leaves the map before the entry is erased; erasing it directly would free c while
  // this function and its callers still use it.
  std::unique_ptr<Conn> owned = std::move(it->second);
  FConns.erase(it);
  FGraveyard.push_back(std::move(owned));
  if (Conn* peer = Find(c.peer)) {
    // Both links are cut before the partner is touched, so its own Close does not come back here.
    // A partner that is still connecting has nothing to deliver and goes at once; an established
    // one may first send what is buffered.
    peer->peer = 0;
    c.peer = 0;
    if (peer->connecting)
      Close(*peer);
    else
      FinishAfterFlush(*peer);
  }
}

// Recomputes the wanted events from the connection's state instead of toggling bits, so it must
// run after a change to the output buffer, end of input, phase or partner. The system call is made
// only when the result differs.
void LabServer::UpdateInterest(Conn& c) {
  if (c.fd < 0 || c.phase == Phase::Listener || c.phase == Phase::Stdin || c.phase == Phase::Signal)
    return;
  std::uint32_t want = 0;
  if (c.connecting) {
    // A pending connect reports its outcome, good or bad, through writability, so nothing else is
    // watched until then.
    want = EPOLLOUT;
  } else {
    bool pending = c.out.size() > c.outOff;
    // Throttled output is written by timer ticks. Asking for EPOLLOUT as well would wake the loop
    // again and again while the socket has room.
    if (pending && !c.throttled) want |= EPOLLOUT;
    // A socket at end of input stays readable for good, so keeping EPOLLIN on would make the loop
    // spin.
    bool reading = !c.readEof && c.phase != Phase::Draining;
    if (reading) {
      // Backpressure: stop reading while the partner still holds a lot.
      if (Conn* peer = Find(c.peer); peer && peer->out.size() - peer->outOff > kRelayHighWater)
        reading = false;
      // Nothing more is wanted from a client until its upstream stands,
      // beyond a bounded amount of early data.
      if (c.in.size() > kMaxHeadBytes) reading = false;
    }
    if (reading) want |= EPOLLIN;
  }
  if (want == c.events) return;
  c.events = want;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.fd, &ev);
}

void LabServer::Send(Conn& c, std::string_view bytes) {
  if (c.fd < 0 || bytes.empty()) return;
  c.out.append(bytes);
  if (c.throttled) {
    // At most one tick is pending per connection; arming one for each Send would speed up the
    // trickle.
    if (!c.tickArmed) {
      c.tickArmed = true;
      AddTimer(FSettings.slowMs, c.id, TimerKind::SlowTick);
    }
    return;
  }
  Flush(c);
}

// Sends until the buffer is empty or the socket is full; what remains waits for EPOLLOUT. It may
// close c, so callers check fd afterwards. With nothing to send it still runs AfterWrite, which
// carries out a requested shutdown.
void LabServer::Flush(Conn& c) {
  while (c.fd >= 0 && c.outOff < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
    if (n > 0) {
      c.outOff += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    Close(c);
    return;
  }
  AfterWrite(c);
}

void LabServer::AfterWrite(Conn& c) {
  if (c.fd < 0) return;
  if (c.outOff == c.out.size()) {
    c.out.clear();
    c.outOff = 0;
    if (c.phase == Phase::Draining) {
      Close(c);
      return;
    }
    // The write side is shut only once the buffer is empty, so the end of stream cannot overtake
    // bytes still waiting.
    if (c.shutdownAfterFlush && !c.wrShut) {
      ::shutdown(c.fd, SHUT_WR);
      c.wrShut = true;
    }
    // Both directions have ended, so nothing more can pass through this socket.
    if (c.wrShut && c.readEof) {
      Close(c);
      return;
    }
  } else if (c.outOff > kRelayHighWater) {
    // The sent prefix is dropped only after it has grown past the mark, which saves moving the
    // remainder on each partial write.
    c.out.erase(0, c.outOff);
    c.outOff = 0;
  }
  UpdateInterest(c);
  // The partner may have stopped reading because this buffer was too full; now that it has shrunk,
  // its interest is worked out again.
  if (Conn* peer = Find(c.peer)) UpdateInterest(*peer);
}

void LabServer::SendLast(Conn& c, std::string_view bytes) {
  // The bytes must be queued first, since FinishAfterFlush closes at once when nothing is pending.
  // If the send itself fails, c is already closed and the second call returns early.
  Send(c, bytes);
  FinishAfterFlush(c);
}

void LabServer::FinishAfterFlush(Conn& c) {
  if (c.fd < 0) return;
  // Draining ends reading, and AfterWrite closes the connection once the last byte has been sent.
  c.phase = Phase::Draining;
  if (c.out.size() == c.outOff) {
    Close(c);
    return;
  }
  UpdateInterest(c);
}

// Sends one byte per tick. With slowMs at 100, a 10-byte answer starts after about 100 ms and ends
// after about 1000 ms. A full socket costs a tick but loses no byte, as the offset moves only on
// success.
void LabServer::SlowTick(Conn& c) {
  c.tickArmed = false;
  if (c.fd < 0 || c.outOff >= c.out.size()) return;
  ssize_t n = ::send(c.fd, c.out.data() + c.outOff, 1, MSG_NOSIGNAL);
  if (n == 1) {
    ++c.outOff;
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    Close(c);
    return;
  }
  if (c.outOff < c.out.size()) {
    c.tickArmed = true;
    AddTimer(FSettings.slowMs, c.id, TimerKind::SlowTick);
  }
  AfterWrite(c);
}

// Timers are not cancelled. One whose connection has gone finds nothing in OnTimer, and one that
// no longer applies is ignored there.
void LabServer::AddTimer(int ms, std::uint64_t id, TimerKind kind) {
  FTimers.emplace(Clock::now() + std::chrono::milliseconds(ms), Timer{id, kind});
}

int LabServer::RunTimers() {
  // Bounded per call so a flood of due timers cannot starve the sockets.
  for (int i = 0; i < 4096 && !FTimers.empty(); ++i) {
    auto it = FTimers.begin();
    if (it->first > Clock::now()) break;
    Timer t = it->second;
    // Removed before it is handled, because the handler may add timers of its own, as SlowTick
    // does.
    FTimers.erase(it);
    OnTimer(t);
  }
  if (FTimers.empty()) return -1;
  auto wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(FTimers.begin()->first - Clock::now())
          .count();
  // The cast cuts off fractions, so one is added: 2.4 ms left becomes 3. Rounding down would wake
  // the loop before the timer is due.
  return wait < 0 ? 0 : static_cast<int>(wait) + 1;
}

void LabServer::OnTimer(const Timer& t) {
  Conn* c = Find(t.id);
  if (!c) return;
  switch (t.kind) {
    case TimerKind::SlowTick:
      SlowTick(*c);
      break;
    case TimerKind::ConnectTimeout:
      // If the connect has already finished, the flag is clear and the late timeout does nothing.
      if (c->connecting) OnUpstreamConnected(*c, ETIMEDOUT);
      break;
    case TimerKind::ResumeListener: {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = c->id;
      epoll_ctl(FEpoll, EPOLL_CTL_MOD, c->fd, &ev);
      break;
    }
  }
}

// Each round runs due timers, waits, handles the batch and then frees closed connections. The wait
// ends at the nearest of the next timer, the deadline and one second.
void LabServer::Run(Clock::time_point deadline, int signalFd) {
  if (signalFd >= 0) {
    Conn& s = NewConn(signalFd, Role::Site, Phase::Signal);
    (void)s;
  }
  constexpr int kMaxEvents = 512;
  epoll_event events[kMaxEvents];
  while (!FStop) {
    auto now = Clock::now();
    if (now >= deadline) break;
    int timerMs = RunTimers();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int waitMs = static_cast<int>(std::min<long long>(left, 1000));
    if (timerMs >= 0) waitMs = std::min(waitMs, timerMs);
    int n = epoll_wait(FEpoll, events, kMaxEvents, waitMs);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i)
      if (Conn* c = Find(events[i].data.u64)) OnEvent(*c, events[i].events);
    // No handler is on the stack here, so no reference to a closed connection is still in use.
    FGraveyard.clear();
  }
}

void LabServer::OnEvent(Conn& c, std::uint32_t ev) {
  switch (c.phase) {
    case Phase::Listener:
      OnAccept(c);
      return;
    case Phase::Stdin:
    case Phase::Signal: {
      char buf[512];
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      // Anything on the signal descriptor stops the lab. Standard input stops it at end of file,
      // on a hard error or on hangup; ordinary input is read and dropped.
      if (c.phase == Phase::Signal || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
          (ev & (EPOLLHUP | EPOLLERR)))
        FStop = true;
      return;
    }
    default:
      break;
  }
  if (c.connecting) {
    if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR holds the result of the non-blocking connect, with 0 meaning success.
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      OnUpstreamConnected(c, err);
    }
    return;
  }
  if (ev & EPOLLERR) {
    Close(c);
    return;
  }
  if ((ev & EPOLLOUT) && !c.throttled) Flush(c);
  if (c.fd < 0) return;
  if (ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) {
    // epoll reports a hangup even when it was not asked for. If reading is off, nothing would
    // consume it and it would return on every wait, so the connection is closed.
    if (c.events & EPOLLIN)
      OnReadable(c);
    else if (ev & EPOLLHUP)
      Close(c);
  }
}

void LabServer::OnAccept(Conn& listener) {
  // The limit gives other sockets their turn; connections still queued make epoll report the
  // listener again.
  for (int i = 0; i < 256; ++i) {
    int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: pause this listener briefly rather than spin
        // on a queue that cannot be drained.
        epoll_event ev{};
        // The events field stays zero, which mutes the listener without removing it, until
        // ResumeListener restores EPOLLIN.
        ev.data.u64 = listener.id;
        epoll_ctl(FEpoll, EPOLL_CTL_MOD, listener.fd, &ev);
        AddTimer(50, listener.id, TimerKind::ResumeListener);
        return;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Phase phase = Phase::SiteRequest;
    switch (listener.role) {
      case Role::Site:
        phase = Phase::SiteRequest;
        break;
      case Role::Socks5:
      case Role::Socks5Auth:
        phase = Phase::Socks5Greeting;
        break;
      case Role::Socks4:
        phase = Phase::Socks4Request;
        break;
      case Role::Http:
      case Role::HttpAuth:
      case Role::HttpXff:
      case Role::HttpVia:
        phase = Phase::HttpRequest;
        break;
      case Role::Judge:
        phase = Phase::JudgeRequest;
        break;
      case Role::Silent:
        phase = Phase::Silent;
        break;
      case Role::Badshake:
        phase = Phase::BadshakeDetect;
        break;
      case Role::Slow:
        phase = Phase::SlowDetect;
        break;
      case Role::Refuse:
      case Role::Syndrop:
        ::close(fd);
        continue;
    }
    Conn& c = NewConn(fd, listener.role, phase);
    // Set before anything is sent, so that even the first answer goes out by ticks.
    c.throttled = listener.role == Role::Slow;
  }
}

void LabServer::OnReadable(Conn& c) {
  if (c.phase == Phase::Relay) {
    RelayRead(c);
    return;
  }
  char buf[kReadChunk];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Close(c);
    return;
  }
  if (c.phase == Phase::Silent) {
    if (n == 0) Close(c);
    return;
  }
  if (n == 0) {
    // End of input is recorded and Process still runs, so it can act on what c.in already holds.
    c.readEof = true;
  } else {
    c.in.append(buf, static_cast<std::size_t>(n));
  }
  Process(c);
  if (c.fd < 0) return;
  UpdateInterest(c);
}

// ---------------------------------------------------------------------------
// Upstream connections and the relay.

bool LabServer::BindExit(int fd, int family) const {
  if (FSettings.exitIp.empty()) return true;
  // Zeroed memory leaves the port at 0, so the system picks the local port.
  sockaddr_storage local{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&local);
    if (inet_pton(AF_INET, FSettings.exitIp.c_str(), &sin->sin_addr) != 1) return true;
    sin->sin_family = AF_INET;
    len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&local);
    if (inet_pton(AF_INET6, FSettings.exitIp.c_str(), &sin6->sin6_addr) != 1) return true;
    sin6->sin6_family = AF_INET6;
    len = sizeof *sin6;
  }
  // An exit address of the other family leaves this connection to the system.
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), len) == 0;
}

// Failures of socket, bind or connect end in AnswerFailed. Otherwise the two sides are linked by
// id, and OnUpstreamConnected takes over, either at once or when epoll or the timeout reports.
void LabServer::ConnectUpstream(Conn& client, const LoopbackTarget& target, Phase waitPhase) {
  client.phase = waitPhase;
  int fd = ::socket(target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    AnswerFailed(client);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!BindExit(fd, target.addr.ss_family)) {
    ::close(fd);
    AnswerFailed(client);
    return;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    AnswerFailed(client);
    return;
  }
  Conn& up = NewConn(fd, client.role, Phase::Upstream);
  // Must be set before UpdateInterest, which then swaps the EPOLLIN from NewConn for EPOLLOUT.
  up.connecting = true;
  up.peer = client.id;
  client.peer = up.id;
  UpdateInterest(up);
  UpdateInterest(client);
  if (rc == 0)
    OnUpstreamConnected(up, 0);
  else
    AddTimer(kUpstreamConnectTimeoutMs, up.id, TimerKind::ConnectTimeout);
}

void LabServer::OnUpstreamConnected(Conn& up, int error) {
  up.connecting = false;
  Conn* client = Find(up.peer);
  if (!client) {
    Close(up);
    return;
  }
  if (error != 0) {
    // Unlinked first, since Close would otherwise finish the client as well, before AnswerFailed
    // could tell it anything.
    client->peer = 0;
    up.peer = 0;
    Close(up);
    AnswerFailed(*client);
    return;
  }
  // The client's answer is queued before relaying starts, so upstream bytes cannot come ahead of
  // it.
  AnswerConnected(*client, up);
  if (client->fd < 0 || up.fd < 0) return;
  client->phase = Phase::Relay;
  up.phase = Phase::Relay;
  // Bytes the client sent before the upstream stood go out first, ahead of anything read later.
  if (!client->in.empty()) {
    std::string early = std::move(client->in);
    client->in.clear();
    Send(up, early);
  }
  // The client's end of input was already seen and will not be read again, so it is passed on
  // here. The Flush below performs the shutdown even if nothing is pending.
  if (client->readEof) up.shutdownAfterFlush = true;
  Flush(up);
  if (client->fd >= 0) UpdateInterest(*client);
}

void LabServer::RelayRead(Conn& c) {
  Conn* peer = Find(c.peer);
  if (!peer) {
    Close(c);
    return;
  }
  char buf[kReadChunk];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Close(c);
    return;
  }
  if (n == 0) {
    c.readEof = true;
    // The stream ended before the head was complete, so the bytes held back are delivered
    // unchanged.
    if (c.rewriteHead) {
      c.rewriteHead = false;
      Send(*peer, c.in);
      c.in.clear();
    }
    peer->shutdownAfterFlush = true;
    // With output pending, the write that empties it does the shutdown. With none, no write would
    // follow, so AfterWrite is called directly.
    if (peer->out.size() == peer->outOff) AfterWrite(*peer);
    // AfterWrite may have closed both sides already, hence the check on fd.
    if (c.fd >= 0 && c.wrShut) {
      Close(c);
      return;
    }
    UpdateInterest(c);
    return;
  }
  if (c.rewriteHead) {
    c.in.append(buf, static_cast<std::size_t>(n));
    DeliverUpstreamHead(c, *peer);
  } else {
    Send(*peer, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (c.fd >= 0) UpdateInterest(c);
}

// The origin always closes after one answer (the lab asks it to), so the
// client must not keep the proxy connection: the lab adds the header that
// tells it so, just in front of the blank line that ends the head.
void LabServer::DeliverUpstreamHead(Conn& up, Conn& client) {
  std::size_t end = FindHeadEnd(up.in);
  if (end == std::string::npos) {
    // An oversized head is passed on unchanged and rewriting stops. Emptying the buffer also
    // matters to UpdateInterest, which stops reading while it is over this limit.
    if (up.in.size() > kMaxHeadBytes) {
      up.rewriteHead = false;
      Send(client, up.in);
      up.in.clear();
    }
    return;
  }
  // Finds where the blank line starts, for both line endings. For "X: y\r\n\r\n" end is 8 and
  // blank is 6; for "X: y\n\n" they are 6 and 5.
  std::size_t blank = (end >= 2 && up.in[end - 2] == '\r') ? end - 2 : end - 1;
  std::string head = up.in.substr(0, blank);
  head += "Proxy-Connection: close\r\n";
  // Copies the blank line along with any body bytes that arrived with the head; later bytes go
  // straight through RelayRead.
  head.append(up.in, blank, std::string::npos);
  up.in.clear();
  up.rewriteHead = false;
  Send(client, head);
}

}  // namespace zentrelix::lab
