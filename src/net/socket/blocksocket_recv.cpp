// Receiving: the system receive, packets, lines, exact counts and streams.
//
// The line buffer is FBuffer from FBufferPos on. Every receive that goes
// through a packet takes the line buffer first, so bytes that arrived beyond
// what one call handed out are returned by the next call of any kind.

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "common/deadline.h"
#include "common/numbers.h"
#include "common/scopeexit.h"
#include "net/socket/blocksocket.h"

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';

// The first CR or LF at or after `from`. A CR LF or LF CR pair is taken
// whole when both bytes are at hand; a lone byte at the very end is taken
// alone (its partner may be the first byte of the next packet).
struct TLineEnd {
  std::size_t Pos = std::string::npos;
  std::size_t Length = 0;
  bool LoneCR = false;
  bool LoneLF = false;
};

// CR or LF. Text bytes lie above CR, so most bytes are passed over after
// one compare, however the scan loop around it is laid out.
constexpr bool IsLineEndByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= static_cast<unsigned char>(kCR) && ((1u << u) & ((1u << kCR) | (1u << kLF))) != 0;
}

TLineEnd FindLineEnd(const std::string& value, std::size_t from) {
  TLineEnd end;
  const char* data = value.data();
  const std::size_t size = value.size();
  for (std::size_t i = from; i < size; ++i) {
    const char c = data[i];
    if (!IsLineEndByte(c)) continue;
    end.Pos = i;
    const char partner = c == kCR ? kLF : kCR;
    if (i + 1 < size && data[i + 1] == partner) {
      end.Length = 2;
    } else {
      end.Length = 1;
      end.LoneCR = c == kCR;
      end.LoneLF = c == kLF;
    }
    return end;
  }
  return end;
}

// How many bytes at the end of `data` (from `from` on) may be the start of
// `terminator`, which the next packet could complete.
std::size_t PartialTerminatorTail(const std::string& data, std::size_t from,
                                  const std::string& terminator) {
  const std::size_t have = data.size() - from;
  for (std::size_t k = std::min(terminator.size() - 1, have); k > 0; --k) {
    if (data.compare(data.size() - k, k, terminator, 0, k) == 0) return k;
  }
  return 0;
}

std::uint32_t DecodeInt32LE(const std::string& s) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
  return v;
}

// The limit of a call that gathers several packets when InterPacketTimeout
// is off and its timeout covers the whole call: none for -1; any other
// negative timeout, like 0, is spent by the first pass.
TDeadline CallLimit(bool interPacket, std::int32_t timeout) {
  if (interPacket || timeout == -1) return TDeadline();
  return TDeadline::In(std::max(timeout, 0));
}

}  // namespace

void TBlockSocket::ConsumeBuffer(std::size_t count) {
  FBufferPos += count;
  if (FBufferPos >= FBuffer.size()) {
    FBuffer.clear();
    FBufferPos = 0;
  } else if (FBufferPos >= FBuffer.size() - FBufferPos) {
    // The consumed front outweighs the rest: erasing it now costs no more
    // than the bytes already handed out.
    FBuffer.erase(0, FBufferPos);
    FBufferPos = 0;
  }
}

void TBlockSocket::ApplyLineEndCarry(const std::string& data, std::size_t& pos) {
  if (!FConvertLineEnd || pos >= data.size()) return;
  if (FLastCR && data[pos] == kLF) ++pos;
  if (FLastLF && pos < data.size() && data[pos] == kCR) ++pos;
  FLastCR = false;
  FLastLF = false;
}

std::int32_t TBlockSocket::RecvBuffer(void* buffer, std::int32_t length) {
  if (CheckStopFlag()) return 0;
  if (RefuseWithoutHandle()) {
    ExceptCheck();
    return -1;
  }
  ThrottleBandwidth(length, FMaxRecvBandwidth, FNextRecv);
  auto n = static_cast<std::int32_t>(
      ::recv(FSocket, buffer, static_cast<std::size_t>(std::max(length, 0)), 0));
  if (n == 0)
    FLastError = WSAECONNRESET;  // the peer's orderly close
  else
    SockCheck(n);
  ExceptCheck();
  if (n > 0) {
    FRecvCounter += n;
    if (FOnStatus) ReportStatus(THookSocketReason::HR_ReadCount, std::to_string(n));
    ReportMonitor(false, buffer, n);
    ApplyReadFilter(buffer, n);
  }
  return n;
}

void TBlockSocket::RecvPacketFromSystem(std::int32_t timeout, std::string& out) {
  // Past the deadline nothing more is taken in, not even bytes already
  // waiting: a peer that keeps them coming must not stretch the call.
  if (FDeadline.Expired()) {
    FLastError = WSAETIMEDOUT;
    return;
  }
  // Give up the time slice first, so that a busy receive loop does not spin.
  std::this_thread::yield();
  auto readInto = [this, &out](std::int32_t n) {
    const std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(n));
    const std::int32_t r = RecvBuffer(out.data() + old, n);
    out.resize(old + static_cast<std::size_t>(std::max(r, 0)));
  };
  std::int32_t n = WaitingData();
  if (n > 0) {
    readInto(n);
  } else if (CanRead(timeout)) {
    n = WaitingData();
    // Readable with nothing to read: the peer has closed.
    if (n == 0)
      FLastError = WSAECONNRESET;
    else
      readInto(n);
  } else if (FLastError == 0) {
    // A wait that failed (no handle) keeps its own error.
    FLastError = WSAETIMEDOUT;
  }
}

bool TBlockSocket::TakeBufferedPacket() {
  // What RecvPacket does with a non-empty line buffer, without copying it
  // out: the carry-over of the last line end, then the checkpoint.
  ResetLastError();
  if (BufferedSize() == 0) return false;
  std::size_t pos = FBufferPos;
  ApplyLineEndCarry(FBuffer, pos);
  ConsumeBuffer(pos - FBufferPos);
  ExceptCheck();
  return true;
}

std::string TBlockSocket::RecvPacket(std::int32_t timeout) {
  std::string result;
  ResetLastError();
  if (BufferedSize() > 0) {
    if (FBufferPos == 0) {
      result.swap(FBuffer);
    } else {
      result.assign(FBuffer, FBufferPos);
      FBuffer.clear();
    }
    FBufferPos = 0;
  } else {
    RecvPacketFromSystem(timeout, result);
  }
  std::size_t pos = 0;
  ApplyLineEndCarry(result, pos);
  if (pos > 0) result.erase(0, pos);
  ExceptCheck();
  return result;
}

// Where one RecvTerminated call stands in the bytes it has gathered (the
// line buffer, then every packet read by the call): the line's first byte,
// how far the terminator has been searched for, the end once found, and
// the line end carried over from the previous call.
struct TBlockSocket::TTerminatorScan {
  TTerminatorScan(const std::string& terminator, bool lineMode, std::size_t start)
      : Terminator(terminator),
        LineMode(lineMode),
        Start(start),
        SearchFrom(start),
        EndLen(terminator.size()) {}

  const std::string& Terminator;
  const bool LineMode;
  std::size_t Start;       // first byte of the line
  std::size_t SearchFrom;  // no terminator starts before it
  std::size_t EndPos = std::string::npos;
  std::size_t EndLen;
  // The end found is a lone CR or LF whose partner may start the next packet.
  bool EndLoneCR = false;
  bool EndLoneLF = false;
  // The lone CR or LF that ended the previous line, until a byte decides it.
  bool CarryCR = false;
  bool CarryLF = false;
  bool CarryPending = false;
  // It was decided alone: the previous line ended with that byte by itself.
  bool AfterLoneCR = false;
  bool AfterLoneLF = false;

  bool Found() const { return EndPos != std::string::npos; }

  // The first byte at hand decides the carried line end: its partner is
  // skipped; anything else means the previous end stood alone.
  void SettleCarry(const std::string& bytes) {
    if (!CarryPending || bytes.size() <= Start) return;
    CarryPending = false;
    const char next = bytes[Start];
    if ((CarryCR && next == kLF) || (CarryLF && next == kCR)) {
      ++Start;
    } else {
      AfterLoneCR = CarryCR;
      AfterLoneLF = CarryLF;
    }
    SearchFrom = std::max(SearchFrom, Start);
  }

  // Only the bytes not searched before are looked at, so a line that grows
  // over many packets costs its length once.
  void Search(const std::string& bytes) {
    if (bytes.size() <= Start) return;
    if (LineMode) {
      SearchLineEnd(bytes);
      return;
    }
    EndPos = bytes.find(Terminator, SearchFrom);
    // A terminator may straddle this packet and the next one.
    SearchFrom = std::max(Start, bytes.size() - std::min(bytes.size(), Terminator.size() - 1));
  }

  void SearchLineEnd(const std::string& bytes) {
    TLineEnd end = FindLineEnd(bytes, SearchFrom);
    if (end.Pos == Start &&
        ((AfterLoneLF && bytes[Start] == kLF) || (AfterLoneCR && bytes[Start] == kCR))) {
      // An empty line ended by the same lone byte as the line before it
      // (LF LF, CR CR): the peer ends its lines with that byte alone, so
      // this end is complete and takes no partner, neither the next byte
      // here nor the first byte of the next packet. What follows an empty
      // line is often a body, whose first CR or LF is data.
      end.Length = 1;
      end.LoneCR = false;
      end.LoneLF = false;
    }
    if (end.Pos != std::string::npos) {
      EndPos = end.Pos;
      EndLen = end.Length;
      EndLoneCR = end.LoneCR;
      EndLoneLF = end.LoneLF;
    }
    SearchFrom = bytes.size();
  }

  // The cap is on the line itself: bytes after its end (the next lines, a
  // body) do not count, and neither do trailing bytes that may be the start
  // of the terminator.
  std::int64_t LineLength(const std::string& bytes) const {
    if (Found()) return static_cast<std::int64_t>(EndPos - Start);
    return static_cast<std::int64_t>(bytes.size() - Start -
                                     PartialTerminatorTail(bytes, Start, Terminator));
  }

  // Cuts the line found out of `bytes`; the line buffer starts after its end.
  void TakeLine(const std::string& bytes, std::string& line) {
    line.assign(bytes, Start, EndPos - Start);
    Start = EndPos + EndLen;
  }
};

void TBlockSocket::TakeLineEndCarry(TTerminatorScan& scan) {
  // It is taken here rather than by RecvPacket, so that this call knows
  // whether the partner came: when it did not, the previous end stood alone.
  if (!FConvertLineEnd) return;
  scan.CarryCR = FLastCR;
  scan.CarryLF = FLastLF;
  scan.CarryPending = FLastCR || FLastLF;
  FLastCR = false;
  FLastLF = false;
}

bool TBlockSocket::ScanPass(TTerminatorScan& scan, const std::string& bytes) {
  scan.SettleCarry(bytes);
  scan.Search(bytes);
  if (scan.EndLoneCR) FLastCR = true;
  if (scan.EndLoneLF) FLastLF = true;
  if (FMaxLineLength != 0 && scan.LineLength(bytes) > FMaxLineLength) {
    FLastError = WSAENOBUFS;
    return true;
  }
  return scan.Found();
}

bool TBlockSocket::ScanLineBuffer(TTerminatorScan& scan) {
  // The line buffer is this pass's packet, with a packet's checkpoint.
  ResetLastError();
  ExceptCheck();
  return ScanPass(scan, FBuffer);
}

bool TBlockSocket::LimitSpent(const TDeadline& limit, std::int32_t& timeout) {
  if (!limit.IsSet()) return false;
  timeout = limit.LeftMs();
  if (timeout > 0) return false;
  FLastError = WSAETIMEDOUT;
  return true;
}

void TBlockSocket::GatherTerminated(std::int32_t timeout, const TDeadline& limit,
                                    TTerminatorScan& scan, std::string& line) {
  // The bytes are moved out of the line buffer (no copy) so that RecvPacket
  // reads the system, and moved back on every way out, also when an
  // exception leaves.
  std::string gathered;
  gathered.swap(FBuffer);
  FBufferPos = 0;
  TScopeExit handBack([&]() noexcept {
    FBuffer.swap(gathered);
    FBufferPos = scan.Start;
    ConsumeBuffer(0);
    // No byte came to decide it: the partner may still arrive.
    if (scan.CarryPending) {
      FLastCR = scan.CarryCR;
      FLastLF = scan.CarryLF;
    }
  });
  for (;;) {
    gathered += RecvPacket(timeout);
    if (FLastError != 0) return;
    if (ScanPass(scan, gathered)) break;
    if (LimitSpent(limit, timeout)) return;
  }
  // A line over the cap is taken out too (and lost to the caller with the
  // error) when its end came in the same pass.
  if (scan.Found()) scan.TakeLine(gathered, line);
}

std::string TBlockSocket::RecvTerminated(std::int32_t timeout, const std::string& terminator) {
  ResetLastError();
  std::string result;
  if (terminator.empty()) return result;
  TTerminatorScan scan(terminator, FConvertLineEnd && terminator == "\r\n", FBufferPos);
  TakeLineEndCarry(scan);
  const TDeadline limit = CallLimit(FInterPacketTimeout, timeout);

  // Most lines are at hand in the line buffer (a header block comes in one
  // packet): they are cut out where they lie, with nothing moved.
  if (BufferedSize() > 0 && (ScanLineBuffer(scan) || LimitSpent(limit, timeout))) {
    if (scan.Found()) scan.TakeLine(FBuffer, result);
    FBufferPos = scan.Start;
    ConsumeBuffer(0);
  } else {
    GatherTerminated(timeout, limit, scan, result);
  }
  ExceptCheck();
  return result;
}

std::string TBlockSocket::RecvString(std::int32_t timeout) {
  std::string line = RecvTerminated(timeout, "\r\n");
  if (FLastError != 0) line.clear();
  return line;
}

std::int32_t TBlockSocket::RecvBufferEx(void* buffer, std::int32_t len, std::int32_t timeout) {
  ResetLastError();
  if (len <= 0) return 0;
  auto* out = static_cast<char*>(buffer);
  std::int32_t copied = 0;
  const TDeadline limit = CallLimit(FInterPacketTimeout, timeout);
  for (;;) {
    if (TakeBufferedPacket()) {
      // Served from the line buffer in place; what is not needed stays.
      const auto n = static_cast<std::int32_t>(
          std::min<std::size_t>(BufferedSize(), static_cast<std::size_t>(len - copied)));
      std::memcpy(out + copied, FBuffer.data() + FBufferPos, static_cast<std::size_t>(n));
      ConsumeBuffer(static_cast<std::size_t>(n));
      copied += n;
    } else {
      std::string packet = RecvPacket(timeout);
      const auto n = static_cast<std::int32_t>(
          std::min<std::size_t>(packet.size(), static_cast<std::size_t>(len - copied)));
      std::memcpy(out + copied, packet.data(), static_cast<std::size_t>(n));
      copied += n;
      // Bytes that arrived beyond `len` wait for the next call.
      if (static_cast<std::size_t>(n) < packet.size()) {
        packet.erase(0, static_cast<std::size_t>(n));
        SetLineBuffer(std::move(packet));
      }
    }
    if (FLastError != 0 || copied >= len || LimitSpent(limit, timeout)) break;
  }
  return copied;
}

std::string TBlockSocket::RecvBufferStr(std::int32_t len, std::int32_t timeout) {
  std::string result;
  if (len <= 0) return result;
  result.resize(static_cast<std::size_t>(len));
  const std::int32_t n = RecvBufferEx(result.data(), len, timeout);
  if (FLastError == 0)
    result.resize(static_cast<std::size_t>(n));
  else
    result.clear();
  return result;
}

std::uint8_t TBlockSocket::RecvByte(std::int32_t timeout) {
  ResetLastError();
  if (BufferedSize() == 0) SetLineBuffer(RecvPacket(timeout));
  std::uint8_t result = 0;
  if (FLastError == 0 && BufferedSize() > 0) {
    result = static_cast<std::uint8_t>(FBuffer[FBufferPos]);
    ConsumeBuffer(1);
  }
  ExceptCheck();
  return result;
}

std::int32_t TBlockSocket::RecvInteger(std::int32_t timeout) {
  const std::string s = RecvBufferStr(4, timeout);
  if (FLastError != 0) return 0;
  return static_cast<std::int32_t>(DecodeInt32LE(s));
}

std::string TBlockSocket::RecvBlock(std::int32_t timeout) {
  const std::int32_t n = RecvInteger(timeout);
  if (FLastError != 0) return std::string();
  return RecvBufferStr(n, timeout);
}

void TBlockSocket::RecvStreamRaw(std::ostream& stream, std::int32_t timeout) {
  for (;;) {
    const std::string s = RecvPacket(timeout);
    if (FLastError != 0) break;
    stream.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
}

void TBlockSocket::RecvStreamRaw(std::string& stream, std::int32_t timeout) {
  for (;;) {
    const std::string s = RecvPacket(timeout);
    if (FLastError != 0) break;
    stream += s;
  }
}

void TBlockSocket::RecvStreamSize(std::ostream& stream, std::int32_t timeout, std::int32_t size) {
  if (size <= 0) return;
  const std::int32_t chunk = FSendMaxChunk;
  for (std::int32_t i = 0; i < size / chunk; ++i) {
    const std::string s = RecvBufferStr(chunk, timeout);
    if (FLastError != 0) return;
    stream.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  const std::int32_t rest = size % chunk;
  if (rest > 0) {
    const std::string s = RecvBufferStr(rest, timeout);
    if (FLastError == 0) stream.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
}

void TBlockSocket::RecvStreamSize(std::string& stream, std::int32_t timeout, std::int32_t size) {
  if (size <= 0) return;
  // Read straight into the string; a piece that fails is taken back, as
  // RecvBufferStr drops the bytes of a failed call.
  auto piece = [&](std::int32_t n) {
    const std::size_t old = stream.size();
    stream.resize(old + static_cast<std::size_t>(n));
    const std::int32_t got = RecvBufferEx(stream.data() + old, n, timeout);
    stream.resize(FLastError == 0 ? old + static_cast<std::size_t>(got) : old);
    return FLastError == 0;
  };
  const std::int32_t chunk = FSendMaxChunk;
  for (std::int32_t i = 0; i < size / chunk; ++i) {
    if (!piece(chunk)) return;
  }
  const std::int32_t rest = size % chunk;
  if (rest > 0) piece(rest);
}

void TBlockSocket::RecvStream(std::ostream& stream, std::int32_t timeout) {
  const std::int32_t size = RecvInteger(timeout);
  if (FLastError == 0) RecvStreamSize(stream, timeout, size);
}

void TBlockSocket::RecvStreamSwapped(std::ostream& stream, std::int32_t timeout) {
  const auto size =
      static_cast<std::int32_t>(SwapByteOrder(static_cast<std::uint32_t>(RecvInteger(timeout))));
  if (FLastError == 0) RecvStreamSize(stream, timeout, size);
}

std::int32_t TBlockSocket::PeekBuffer(void* buffer, std::int32_t length) {
  if (RefuseWithoutHandle()) {
    ExceptCheck();
    return -1;
  }
  const auto r = static_cast<std::int32_t>(
      ::recv(FSocket, buffer, static_cast<std::size_t>(std::max(length, 0)), MSG_PEEK));
  SockCheck(r);
  ExceptCheck();
  return r;
}

std::uint8_t TBlockSocket::PeekByte(std::int32_t timeout) {
  std::uint8_t result = 0;
  if (CanRead(timeout)) {
    std::uint8_t byte = 0;
    if (::recv(FSocket, &byte, 1, MSG_PEEK) == 1) result = byte;
  } else if (FLastError == 0) {
    FLastError = WSAETIMEDOUT;
  }
  ExceptCheck();
  return result;
}

std::int32_t TBlockSocket::RecvBufferFrom(void* buffer, std::int32_t length) {
  if (CheckStopFlag()) return 0;
  if (RefuseWithoutHandle()) {
    ExceptCheck();
    return -1;
  }
  ThrottleBandwidth(length, FMaxRecvBandwidth, FNextRecv);
  socklen_t len = sizeof(TVarSin);
  const auto r = static_cast<std::int32_t>(::recvfrom(FSocket, buffer,
                                                      static_cast<std::size_t>(std::max(length, 0)),
                                                      0, FRemoteSin.SockAddr(), &len));
  SockCheck(r);
  ExceptCheck();
  if (r > 0) {
    FRecvCounter += r;
    if (FOnStatus) ReportStatus(THookSocketReason::HR_ReadCount, std::to_string(r));
    ReportMonitor(false, buffer, r);
  }
  return r;
}
