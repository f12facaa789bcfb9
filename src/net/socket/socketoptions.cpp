// Socket options, the callback helpers and the read filter of the block
// socket.

#include "net/socket/socketoptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "net/socket/blocksocket.h"

namespace {

// Passes the option as a plain int, the form the integer options below share; linger and the two
// timeouts need structs and call setsockopt themselves.
int SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value));
}

// Splits milliseconds into whole seconds and microseconds: 2500 gives 2 s and 500000 us. Zero and
// negative input leave both fields 0, which SO_RCVTIMEO and SO_SNDTIMEO take as "wait without
// limit".
timeval MsToTimeval(std::int32_t ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  return tv;
}

}  // namespace

void TBlockSocket::SetLinger(bool enable, std::int32_t lingerMs) {
  QueueOption({TSocketOptionType::SOT_Linger, enable, lingerMs});
}

// Asks the system for the size rather than returning the one last requested, so the two can
// differ; Linux, for one, doubles the value it is given. The result is chosen from FLastError
// before ExceptCheck runs.
std::int32_t TBlockSocket::SizeRecvBuffer() {
  int value = 0;
  socklen_t len = sizeof(value);
  const int r = ::getsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &value, &len);
  SockCheck(r);
  const std::int32_t result = FLastError == 0 ? value : kUnknownBufferSize;
  ExceptCheck();
  return result;
}

void TBlockSocket::SetSizeRecvBuffer(std::int32_t size) {
  QueueOption({TSocketOptionType::SOT_RecvBuff, false, size});
}

std::int32_t TBlockSocket::SizeSendBuffer() {
  int value = 0;
  socklen_t len = sizeof(value);
  const int r = ::getsockopt(FSocket, SOL_SOCKET, SO_SNDBUF, &value, &len);
  SockCheck(r);
  const std::int32_t result = FLastError == 0 ? value : kUnknownBufferSize;
  ExceptCheck();
  return result;
}

void TBlockSocket::SetSizeSendBuffer(std::int32_t size) {
  QueueOption({TSocketOptionType::SOT_SendBuff, false, size});
}

void TBlockSocket::SetNonBlockMode(bool value) {
  QueueOption({TSocketOptionType::SOT_NonBlock, value, 0});
}

void TBlockSocket::SetRecvTimeout(std::int32_t timeout) {
  QueueOption({TSocketOptionType::SOT_RecvTimeout, false, timeout});
}

void TBlockSocket::SetSendTimeout(std::int32_t timeout) {
  QueueOption({TSocketOptionType::SOT_SendTimeout, false, timeout});
}

// Makes two separate entries, send first, so either one can still be overridden by a later
// SetSendTimeout or SetRecvTimeout.
void TBlockSocket::SetTimeout(std::int32_t timeout) {
  SetSendTimeout(timeout);
  SetRecvTimeout(timeout);
}

void TBlockSocket::EnableReuse(bool value) {
  QueueOption({TSocketOptionType::SOT_Reuse, value, 0});
}

// Unlike the buffer sizes, a failed read here skips SockCheck: it returns 0 and leaves FLastError
// as it was. A TTL still waiting in the queue is not seen.
std::int32_t TBlockSocket::TTL() {
  int value = 0;
  socklen_t len = sizeof(value);
  const int r = FIP6used ? ::getsockopt(FSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, &len)
                         : ::getsockopt(FSocket, IPPROTO_IP, IP_TTL, &value, &len);
  return r == 0 ? value : 0;
}

void TBlockSocket::SetTTL(std::int32_t ttl) {
  QueueOption({TSocketOptionType::SOT_TTL, false, ttl});
}

void TBlockSocket::SetNoDelay(bool value) {
  FNoDelay = value;
  if (FSocket != kInvalidSocket) ApplyNoDelay();
}

void TBlockSocket::ApplyNoDelay() {
  // Its result is not checked, as with the other options: a handle that
  // refuses it only sends as it did before.
  if (GetSocketProtocol() == IPPROTO_TCP)
    SetIntOption(FSocket, IPPROTO_TCP, TCP_NODELAY, FNoDelay ? 1 : 0);
}

// The setters above all pass through here, so this test alone decides between waiting and acting
// at once.
void TBlockSocket::QueueOption(const TSocketOption& option) {
  if (FSocket == kInvalidSocket)
    FDelayedOptions.push_back(option);
  else
    ApplyOption(option);
}

// Needs a valid FSocket, because the entries are gone from the queue once swapped out. Duplicates
// are all applied in order, so the last wins: TTL 10 followed by TTL 20 ends at 20.
void TBlockSocket::ApplyQueuedOptions() {
  // The queue is emptied before the options are applied, so that it is
  // empty afterwards whatever an option does.
  std::vector<TSocketOption> pending;
  pending.swap(FDelayedOptions);
  for (const TSocketOption& option : pending) ApplyOption(option);
}

void TBlockSocket::ApplyOption(const TSocketOption& option) {
  // One call per option, its result not checked: an option the system
  // refuses leaves the handle as it was.
  const int fd = FSocket;
  switch (option.Option) {
    case TSocketOptionType::SOT_Linger: {
      linger li{};
      li.l_onoff = option.Enabled ? 1 : 0;
      // l_linger counts whole seconds, so the division drops the remainder: 2500 ms becomes 2, and
      // anything under 1000 becomes 0.
      li.l_linger = option.Value / 1000;
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &li, sizeof(li));
      break;
    }
    case TSocketOptionType::SOT_RecvBuff:
      SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, option.Value);
      break;
    case TSocketOptionType::SOT_SendBuff:
      SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, option.Value);
      break;
    case TSocketOptionType::SOT_NonBlock: {
      // The member follows the request at the moment it is applied; while the option is still
      // queued it keeps its former value.
      FNonBlockMode = option.Enabled;
      int on = option.Enabled ? 1 : 0;
      ::ioctl(fd, FIONBIO, &on);
      break;
    }
    case TSocketOptionType::SOT_RecvTimeout: {
      const timeval tv = MsToTimeval(option.Value);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      break;
    }
    case TSocketOptionType::SOT_SendTimeout: {
      const timeval tv = MsToTimeval(option.Value);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      break;
    }
    case TSocketOptionType::SOT_Reuse:
      SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, option.Enabled ? 1 : 0);
      break;
    case TSocketOptionType::SOT_TTL:
      // IPv4 and IPv6 keep the hop limit under different levels and names, so FIP6used must
      // already match the handle's family when the option is applied. The two multicast options
      // below depend on it in the same way.
      if (FIP6used)
        SetIntOption(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, option.Value);
      else
        SetIntOption(fd, IPPROTO_IP, IP_TTL, option.Value);
      break;
    case TSocketOptionType::SOT_Broadcast:
      SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, option.Enabled ? 1 : 0);
      break;
    case TSocketOptionType::SOT_MulticastTTL:
      if (FIP6used)
        SetIntOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, option.Value);
      else
        SetIntOption(fd, IPPROTO_IP, IP_MULTICAST_TTL, option.Value);
      break;
    case TSocketOptionType::SOT_MulticastLoop:
      if (FIP6used)
        SetIntOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, option.Enabled ? 1 : 0);
      else
        SetIntOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP, option.Enabled ? 1 : 0);
      break;
  }
}

// The test matters in each of these helpers, since calling an empty std::function throws
// std::bad_function_call.
void TBlockSocket::ReportStatus(THookSocketReason reason, const std::string& value) {
  if (FOnStatus) FOnStatus(this, reason, value);
}

void TBlockSocket::ReportMonitor(bool writing, const void* buffer, std::int32_t len) {
  if (FOnMonitor) FOnMonitor(this, writing, buffer, len);
}

void TBlockSocket::ReportCreateSocket() {
  if (FOnCreateSocket) FOnCreateSocket(this);
}

void TBlockSocket::ReportHeartbeat() {
  // Needs both a callback and a non-zero rate; a rate of 0 silences the heartbeat while the
  // callback stays assigned.
  if (FOnHeartbeat && FHeartbeatRate != 0) FOnHeartbeat(this);
}

// len is both input and output: it comes in as the number of bytes received and leaves as the
// number the filter kept. The early return also covers a failed receive, whose negative length
// would turn into a huge size in the cast below.
void TBlockSocket::ApplyReadFilter(void* buffer, std::int32_t& len) {
  if (!FOnReadFilter || len <= 0) return;
  std::string data(static_cast<const char*>(buffer), static_cast<std::size_t>(len));
  FOnReadFilter(this, data);
  // A filter may shorten or rewrite the data, never lengthen it: the
  // caller's buffer holds only `len` bytes.
  if (data.size() > static_cast<std::size_t>(len)) data.resize(static_cast<std::size_t>(len));
  // If 10 bytes came in and the filter kept 6, len becomes 6 and the last 4 bytes of the buffer
  // still hold the old data, so the caller must go by len.
  len = static_cast<std::int32_t>(data.size());
  std::memcpy(buffer, data.data(), data.size());
}
