// Sending: the chunked sending core, the typed senders built on it, the
// stream senders and the bandwidth limit shared with receiving.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <istream>
#include <limits>
#include <string>
#include <thread>

#include "common/numbers.h"
#include "net/socket/blocksocket.h"
#include "net/socket/waithook.h"

namespace {

std::string EncodeInt32LE(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFFu);
  return s;
}

std::string EncodeInt32BE(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[static_cast<std::size_t>(3 - i)] = static_cast<char>((v >> (8 * i)) & 0xFFu);
  return s;
}

void SleepMs(std::uint32_t ms) {
  const BlockingWait waiting;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

bool TBlockSocket::CheckStopFlag() {
  ReportHeartbeat();
  if (FStopFlag.exchange(false)) {
    FLastError = WSAECONNABORTED;
    ExceptCheck();
    return true;
  }
  return false;
}

void TBlockSocket::ThrottleBandwidth(std::int32_t length, std::int32_t maxB, std::uint32_t& next) {
  if (FStopFlag.load() || maxB <= 0) return;
  // The distance to `next` is taken as a signed difference, so that a tick
  // counter wrapping between two sends is not read as a wait of 49 days.
  const auto ahead = static_cast<std::int32_t>(next - TickNow());
  if (ahead > 0) {
    const auto wait = static_cast<std::uint32_t>(ahead);
    if (FOnStatus) ReportStatus(THookSocketReason::HR_Wait, std::to_string(wait));
    SleepMs(wait % kThrottleSliceMs);
    for (std::uint32_t i = 0; i < wait / kThrottleSliceMs; ++i) {
      if (FStopFlag.load()) break;
      SleepMs(kThrottleSliceMs);
    }
  }
  next = static_cast<std::uint32_t>(static_cast<double>(length) / maxB * 1000.0) + TickNow();
}

std::int32_t TBlockSocket::SendBuffer(const void* buffer, std::int32_t length) {
  if (CheckStopFlag()) return 0;
  if (length > 0 && RefuseWithoutHandle()) {
    ExceptCheck();
    return 0;
  }
  ReportMonitor(true, buffer, length);
  const auto* bytes = static_cast<const char*>(buffer);
  // MSG_NOSIGNAL: a peer that has gone away gives an error here, never a
  // SIGPIPE that would end the process. Under a deadline the system must
  // not block a send on its own: a peer that never reads would hold it for
  // good. The wait for room is then the bounded one below.
  const int flags = MSG_NOSIGNAL | (FDeadline.IsSet() ? MSG_DONTWAIT : 0);
  std::int32_t sent = 0;
  while (sent < length) {
    const std::int32_t n = std::min(length - sent, FSendMaxChunk);
    if (n <= 0) break;
    ThrottleBandwidth(n, FMaxSendBandwidth, FNextSend);
    auto r = static_cast<std::int32_t>(
        ::send(FSocket, bytes + sent, static_cast<std::size_t>(n), flags));
    SockCheck(r);
    if (FLastError == WSAEWOULDBLOCK) {
      if (CanWrite(FNonblockSendTimeout)) {
        r = static_cast<std::int32_t>(
            ::send(FSocket, bytes + sent, static_cast<std::size_t>(n), flags));
        SockCheck(r);
      } else {
        FLastError = WSAETIMEDOUT;
      }
    }
    if (FLastError != 0) break;
    sent += r;
    FSendCounter += r;
    if (FOnStatus) ReportStatus(THookSocketReason::HR_WriteCount, std::to_string(r));
  }
  ExceptCheck();
  return sent;
}

void TBlockSocket::SendByte(std::uint8_t data) { SendBuffer(&data, 1); }

void TBlockSocket::SendString(const std::string& data) {
  // SendBuffer takes a 32-bit length; a larger string goes in several calls
  // rather than being cut short.
  constexpr std::size_t kMaxCall =
      static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (data.size() <= kMaxCall) {
    SendBuffer(data.data(), static_cast<std::int32_t>(data.size()));
    return;
  }
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(data.size() - done, kMaxCall);
    SendBuffer(data.data() + done, static_cast<std::int32_t>(n));
    if (FLastError != 0) return;
    done += n;
  }
}

void TBlockSocket::SendInteger(std::int32_t data) {
  SendString(EncodeInt32LE(static_cast<std::uint32_t>(data)));
}

void TBlockSocket::SendBlock(const std::string& data) {
  // Length prefix and data in one write:  | len (4, LE) | data (len) |
  SendString(EncodeInt32LE(static_cast<std::uint32_t>(data.size())) + data);
}

void TBlockSocket::SendStreamRaw(std::istream& stream) { SendStreamCore(stream, false, false); }

void TBlockSocket::SendStream(std::istream& stream) { SendStreamCore(stream, true, false); }

void TBlockSocket::SendStreamSwapped(std::istream& stream) { SendStreamCore(stream, true, true); }

void TBlockSocket::SendStreamCore(std::istream& stream, bool withSize, bool littleEndian) {
  std::uint32_t size = 0;
  if (withSize) {
    const auto here = stream.tellg();
    stream.seekg(0, std::ios::end);
    const auto end = stream.tellg();
    stream.seekg(here);
    if (here != std::istream::pos_type(-1) && end != std::istream::pos_type(-1) && end > here)
      size = static_cast<std::uint32_t>(end - here);
    if (littleEndian) size = SwapByteOrder(size);
  }
  std::string piece(static_cast<std::size_t>(FSendMaxChunk), '\0');
  bool first = true;
  for (;;) {
    stream.read(piece.data(), FSendMaxChunk);
    const auto n = static_cast<std::size_t>(std::max<std::streamsize>(stream.gcount(), 0));
    if (n == 0) break;
    if (withSize && first) {
      first = false;
      SendString(EncodeInt32BE(size) + piece.substr(0, n));
    } else {
      SendString(piece.substr(0, n));
    }
    if (FLastError != 0) break;
  }
}

std::int32_t TBlockSocket::SendBufferTo(const void* buffer, std::int32_t length) {
  if (CheckStopFlag()) return 0;
  if (RefuseWithoutHandle()) {
    ExceptCheck();
    return -1;
  }
  ReportMonitor(true, buffer, length);
  ThrottleBandwidth(length, FMaxSendBandwidth, FNextSend);
  const auto r = static_cast<std::int32_t>(
      ::sendto(FSocket, buffer, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL,
               FRemoteSin.SockAddr(), static_cast<socklen_t>(SockAddrLength(FRemoteSin))));
  SockCheck(r);
  ExceptCheck();
  if (r > 0) {
    FSendCounter += r;
    if (FOnStatus) ReportStatus(THookSocketReason::HR_WriteCount, std::to_string(r));
  }
  return r;
}
