// Readiness: waits for reading and writing, the count of waiting bytes,
// draining, and one wait over a group of sockets.
//
// The waits use poll(): select() cannot take a handle numbered 1024 or
// above, and a run keeps thousands of sockets open. The timeout meaning is
// the same: -1 without limit, 0 a poll, otherwise milliseconds.

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "common/deadline.h"
#include "net/socket/blocksocket.h"
#include "net/socket/waithook.h"

namespace {

// poll() with a restart after a signal, keeping the end of the wait. A
// wait on no handle fails as a wait on a non-socket does.
int PollFor(pollfd* fds, nfds_t count, std::int32_t timeout) {
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].fd < 0) {
      errno = ENOTSOCK;
      return -1;
    }
  }
  const TDeadline end = TDeadline::In(timeout);  // none for -1
  for (;;) {
    const int r = PollWaiting(fds, count, end.LeftMs());
    if (r == -1 && errno == EINTR && !end.Expired()) continue;
    return r;
  }
}

// One socket's wait for the given events.
int PollOne(pollfd fd, short events, std::int32_t timeout) {
  fd.events = events;
  fd.revents = 0;
  return PollFor(&fd, 1, timeout);
}

}  // namespace

bool TBlockSocket::WaitReadable(std::int32_t timeout) {
  const int r = PollOne(FFDSet, POLLIN, timeout);
  SockCheck(r);
  return FLastError == 0 && r > 0;
}

bool TBlockSocket::FailPastDeadline() {
  if (!FDeadline.Expired()) return false;
  FLastError = WSAETIMEDOUT;
  ExceptCheck();
  return true;
}

bool TBlockSocket::CanRead(std::int32_t timeout) {
  if (FailPastDeadline()) return false;
  timeout = FDeadline.Cap(timeout);
  std::int32_t waits = 0;
  std::int32_t first = timeout;
  if (FHeartbeatRate != 0 && timeout != -1) {
    waits = timeout / FHeartbeatRate;
    first = timeout % FHeartbeatRate;
  }
  bool ok = WaitReadable(first);
  if (!ok) {
    for (std::int32_t i = 0; i <= waits; ++i) {
      ReportHeartbeat();
      // A stop request ends the wait quietly; the caller sees a timeout.
      if (FStopFlag.exchange(false)) {
        ok = false;
        break;
      }
      ok = WaitReadable(FHeartbeatRate);
      if (ok) break;
    }
  }
  ExceptCheck();
  if (ok) ReportStatus(THookSocketReason::HR_CanRead, "");
  return ok;
}

bool TBlockSocket::CanReadEx(std::int32_t timeout) {
  if (BufferedSize() > 0) return true;
  return CanRead(timeout);
}

bool TBlockSocket::CanWrite(std::int32_t timeout) {
  if (FailPastDeadline()) return false;
  const int r = PollOne(FFDSet, POLLOUT, FDeadline.Cap(timeout));
  SockCheck(r);
  const bool ok = FLastError == 0 && r > 0;
  ExceptCheck();
  if (ok) ReportStatus(THookSocketReason::HR_CanWrite, "");
  return ok;
}

std::int32_t TBlockSocket::WaitingData() {
  int count = 0;
  if (FSocket == kInvalidSocket || ::ioctl(FSocket, FIONREAD, &count) != 0) return 0;
  if (count < 0) return 0;
  return count > kMaxWaitingData ? kMaxWaitingData : count;
}

std::int32_t TBlockSocket::WaitingDataEx() {
  const std::size_t buffered = BufferedSize();
  if (buffered > 0) {
    return buffered > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX
                                                          : static_cast<std::int32_t>(buffered);
  }
  return WaitingData();
}

void TBlockSocket::Purge() {
  // Only what has already arrived is dropped: a pause to let more come in
  // would cost every close of a healthy connection a millisecond of nothing,
  // and whatever arrives after the close is never read anyway.
  try {
    for (int i = 0; i < kPurgeMaxPackets && (BufferedSize() > 0 || WaitingData() > 0); ++i) {
      RecvPacket(0);
      if (FLastError != 0) break;
    }
  } catch (const ESocketError&) {
    // Draining is best effort; a raised error only ends it.
  }
  ResetLastError();
}

bool TBlockSocket::GroupCanRead(const std::vector<TBlockSocket*>& socketList, std::int32_t timeout,
                                std::vector<TBlockSocket*>& canReadList) {
  canReadList.clear();
  std::vector<pollfd> fds;
  fds.reserve(socketList.size());
  for (TBlockSocket* socket : socketList) {
    pollfd fd{};
    fd.fd = socket->FSocket;
    fd.events = POLLIN;
    fds.push_back(fd);
  }
  const int r = PollFor(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
  SockCheck(r);
  const bool ok = FLastError == 0 && r > 0;
  if (ok) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) canReadList.push_back(socketList[i]);
    }
  }
  ExceptCheck();
  return ok;
}
