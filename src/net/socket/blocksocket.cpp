// Lifecycle of the block socket: the handle, binding, connecting, closing
// and the addresses of both ends.

#include "net/socket/blocksocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/iptext.h"
#include "net/socket/waithook.h"

int FamilyToAddrFamily(TSocketFamily family) {
  switch (family) {
    case TSocketFamily::SF_IP4:
      return AF_INET;
    case TSocketFamily::SF_IP6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

std::uint32_t TickNow() {
  // CLOCK_MONOTONIC never steps back; only its low 32 bits are kept.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t TickDiff(std::uint32_t oldTick, std::uint32_t newTick) {
  constexpr std::uint32_t kHalf = 0x80000000u;
  if (newTick == oldTick) return 0;
  if (newTick > oldTick) return newTick - oldTick;
  // newTick < oldTick: either the counter wrapped (old in the upper half,
  // new in the lower) or the clock stepped back.
  if (oldTick >= kHalf && newTick < kHalf) return newTick - oldTick;  // mod 2^32
  return oldTick - newTick;
}

TBlockSocket::TBlockSocket() = default;

TBlockSocket::TBlockSocket(const std::string& /*stub*/) {}

TBlockSocket::~TBlockSocket() {
  if (!FDestroyClosed) {
    try {
      TBlockSocket::CloseSocket();
    } catch (...) {
      // A destructor must not throw; a status callback's exception ends here.
    }
  }
  CloseHandle();
}

void TBlockSocket::CloseForDestroy() {
  try {
    CloseSocket();
  } catch (...) {
    // As in the destructor: the close has to finish quietly.
  }
  CloseHandle();
  FDestroyClosed = true;
}

void TBlockSocket::AssignFamily(TSocketFamily value) {
  FFamily = value;
  FFamilySave = value;
}

void TBlockSocket::AssignSocket(TSocket value) {
  FRecvCounter = 0;
  FSendCounter = 0;
  {
    std::lock_guard<std::mutex> lock(FHandleLock);
    FSocket = value;
  }
  ResetFDSet();
  GetSins();
  FIP6used = FRemoteSin.AddressFamily() == AF_INET6;
}

void TBlockSocket::ResetFDSet() {
  FFDSet = pollfd{};
  FFDSet.fd = FSocket;
}

bool TBlockSocket::RefuseWithoutHandle() {
  if (FSocket != kInvalidSocket) return false;
  // The system would say "bad descriptor" for a send or receive on -1 but
  // "not a socket" for a wait; callers get one number for all of them, the
  // one that names what is wrong: there is no socket.
  FLastError = WSAENOTSOCK;
  return true;
}

void TBlockSocket::BuildSockAddr(TVarSin& sin, const std::string& ip, const std::string& port) {
  ReportStatus(THookSocketReason::HR_ResolvingBegin, ip + ":" + port);
  ResetLastError();
  TSocketFamily family = FFamily;
  // Without a handle the literal decides the family; a name is resolved by
  // the PreferIP4 order. An existing handle does not impose its own family.
  if (FSocket == kInvalidSocket && FFamily == TSocketFamily::SF_Any) {
    if (IsIPv4Literal(ip))
      family = TSocketFamily::SF_IP4;
    else if (IsIPv6Literal(ip))
      family = TSocketFamily::SF_IP6;
  }
  FLastError = FillSockAddr(sin, ip, port, FamilyToAddrFamily(family), GetSocketProtocol(),
                            GetSocketType(), FPreferIP4);
  if (FOnStatus) {
    ReportStatus(THookSocketReason::HR_ResolvingEnd,
                 SockAddrToIP(sin) + ":" + std::to_string(SockAddrToPort(sin)));
  }
}

void TBlockSocket::OpenHandle(const TVarSin& sin) {
  FStopFlag.store(false);
  FRecvCounter = 0;
  FSendCounter = 0;
  ResetLastError();
  if (FSocket != kInvalidSocket) return;
  SetLineBuffer(std::string());
  FBinded = false;
  FIP6used = sin.AddressFamily() == AF_INET6;
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lock(FHandleLock);
    // Cut off: no new connection may begin behind the Abort's back.
    aborted = FAborted.load();
    // Close-on-exec: a handle must not leak into a program started later.
    if (!aborted)
      FSocket = ::socket(sin.AddressFamily(), GetSocketType() | SOCK_CLOEXEC, GetSocketProtocol());
  }
  if (aborted) {
    FLastError = WSAECONNABORTED;
    ExceptCheck();
    return;
  }
  if (FSocket == kInvalidSocket) FLastError = LastSocketError();
  ResetFDSet();
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_SocketCreate, FIP6used ? "IPv6" : "IPv4");
  if (FSocket != kInvalidSocket && FNoDelay) ApplyNoDelay();
  ApplyQueuedOptions();
  ReportCreateSocket();
}

void TBlockSocket::CreateSocket() {
  if (FSocket != kInvalidSocket) return;
  if (FFamily != TSocketFamily::SF_IP4 && FFamily != TSocketFamily::SF_IP6) return;
  TVarSin sin;
  sin.Addr.sa_family = static_cast<sa_family_t>(FamilyToAddrFamily(FFamily));
  OpenHandle(sin);
}

void TBlockSocket::CreateSocketByName(const std::string& value) {
  if (FSocket != kInvalidSocket) return;
  TVarSin sin;
  BuildSockAddr(sin, value, "0");
  if (FLastError == 0) OpenHandle(sin);
  ExceptCheck();
}

void TBlockSocket::Bind(const std::string& ip, const std::string& port) {
  ResetLastError();
  // The HTTP client binds every request to the wildcard address; the handle
  // is then made by Connect, in the family of the address connected to.
  if (FSocket == kInvalidSocket && FFamily == TSocketFamily::SF_Any && ip == "0.0.0.0" &&
      port == "0")
    return;
  TVarSin sin;
  BuildSockAddr(sin, ip, port);
  if (FLastError == 0) {
    if (FSocket == kInvalidSocket) OpenHandle(sin);
    // A handle that could not be made keeps the reason (for example 10024,
    // too many open files) instead of the error of a call on no handle.
    if (FSocket != kInvalidSocket) {
      SockCheck(::bind(FSocket, sin.SockAddr(), static_cast<socklen_t>(SockAddrLength(sin))));
      GetSinLocal();
    }
    SetLineBuffer(std::string());
    FBinded = true;
  }
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_Bind, ip + ":" + port);
}

int TBlockSocket::ConnectWithTimeout(const TVarSin& sin) {
  const auto len = static_cast<socklen_t>(SockAddrLength(sin));
  if (FAborted.load()) {
    errno = ECONNABORTED;
    return -1;
  }
  // The connect's own limit or the deadline, whichever comes first; with
  // neither, the system's limit.
  const TDeadline deadline =
      FDeadline.Sooner(FConnectionTimeout > 0 ? TDeadline::In(FConnectionTimeout) : TDeadline());
  if (!deadline.IsSet()) return ::connect(FSocket, sin.SockAddr(), len);
  if (deadline.Expired()) {
    errno = ETIMEDOUT;
    return -1;
  }

  // Non-blocking connect, a wait for writability, then the outcome from
  // SO_ERROR; the handle goes back to the mode it had.
  const int flags = ::fcntl(FSocket, F_GETFL, 0);
  if (flags == -1) return ::connect(FSocket, sin.SockAddr(), len);
  ::fcntl(FSocket, F_SETFL, flags | O_NONBLOCK);
  int result = ::connect(FSocket, sin.SockAddr(), len);
  int error = result == 0 ? 0 : errno;
  // An Abort() from now on finds the connect under way and its shutdown
  // ends the wait below; one that came before it is seen here.
  if (result == -1 && error == EINPROGRESS && FAborted.load()) {
    result = -1;
    error = ECONNABORTED;
  } else if (result == -1 && error == EINPROGRESS) {
    int ready = 0;
    for (;;) {
      pollfd p{FSocket, POLLOUT, 0};
      ready = PollWaiting(&p, 1, deadline.LeftMs());
      if (ready == -1 && errno == EINTR && !deadline.Expired()) continue;
      break;
    }
    if (ready == 0) {
      error = ETIMEDOUT;
    } else if (ready < 0) {
      error = errno;
    } else {
      int soError = 0;
      socklen_t soLen = sizeof(soError);
      if (::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &soError, &soLen) == -1) soError = errno;
      error = soError;
    }
    result = error == 0 ? 0 : -1;
  }
  ::fcntl(FSocket, F_SETFL, flags);
  errno = error;
  return result;
}

void TBlockSocket::Connect(const std::string& ip, const std::string& port) {
  TVarSin sin;
  BuildSockAddr(sin, ip, port);
  if (FLastError == 0) {
    if (FSocket == kInvalidSocket) OpenHandle(sin);
    if (FSocket != kInvalidSocket) {
      SockCheck(ConnectWithTimeout(sin));
      if (FLastError == 0) GetSins();
    }
    SetLineBuffer(std::string());
    FLastCR = false;
    FLastLF = false;
  }
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_Connect, ip + ":" + port);
}

void TBlockSocket::CloseSocket() { AbortSocket(); }

void TBlockSocket::AbortSocket() {
  CloseHandle();
  ResetFDSet();
  FDelayedOptions.clear();
  FFamily = FFamilySave;
  ReportStatus(THookSocketReason::HR_SocketClose, "");
}

void TBlockSocket::CloseHandle() {
  std::lock_guard<std::mutex> lock(FHandleLock);
  if (FSocket != kInvalidSocket) ::close(FSocket);
  FSocket = kInvalidSocket;
}

void TBlockSocket::Abort() {
  std::lock_guard<std::mutex> lock(FHandleLock);
  FAborted.store(true);
  FStopFlag.store(true);
  // shutdown() and not close(): the handle stays this socket's own until
  // its thread closes it, and every wait on it wakes up at once.
  if (FSocket != kInvalidSocket) ::shutdown(FSocket, SHUT_RDWR);
}

void TBlockSocket::GetSinLocal() {
  FLocalSin = TVarSin{};
  socklen_t len = sizeof(TVarSin);
  ::getsockname(FSocket, FLocalSin.SockAddr(), &len);
}

void TBlockSocket::GetSinRemote() {
  FRemoteSin = TVarSin{};
  socklen_t len = sizeof(TVarSin);
  ::getpeername(FSocket, FRemoteSin.SockAddr(), &len);
}

void TBlockSocket::GetSins() {
  GetSinLocal();
  GetSinRemote();
}

std::string TBlockSocket::GetLocalSinIP() { return SockAddrToIP(FLocalSin); }

std::string TBlockSocket::GetRemoteSinIP() { return SockAddrToIP(FRemoteSin); }

std::int32_t TBlockSocket::GetLocalSinPort() { return SockAddrToPort(FLocalSin); }

std::int32_t TBlockSocket::GetRemoteSinPort() { return SockAddrToPort(FRemoteSin); }

void TBlockSocket::SetRemoteSin(const std::string& ip, const std::string& port) {
  BuildSockAddr(FRemoteSin, ip, port);
}

void TBlockSocket::ResolveNameToIP(const std::string& name, std::vector<std::string>& ipList) {
  ipList =
      ::ResolveNameToIP(name, FamilyToAddrFamily(FFamily), GetSocketProtocol(), GetSocketType());
}

std::string TBlockSocket::ResolveName(const std::string& name) {
  return ::ResolveName(name, FamilyToAddrFamily(FFamily), GetSocketProtocol(), GetSocketType());
}

std::uint16_t TBlockSocket::ResolvePort(const std::string& port) {
  return ::ResolvePort(port, FamilyToAddrFamily(FFamily), GetSocketProtocol(), GetSocketType());
}

std::string TBlockSocket::ResolveIPToName(const std::string& ip) {
  return ::ResolveIPToName(ip, FamilyToAddrFamily(FFamily), GetSocketProtocol(), GetSocketType());
}

std::string TBlockSocket::LocalName() { return ::LocalName(); }

std::int32_t TBlockSocket::GetSocketType() { return 0; }

std::int32_t TBlockSocket::GetSocketProtocol() { return 0; }
