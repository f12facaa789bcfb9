#pragma once
// The block socket: a blocking socket object with its own error state,
// millisecond timeouts on every receive, a line buffer that turns the byte
// stream into packets and lines, and a cooperative stop flag.
//
// Contract for callers and derived classes:
// - No operation throws unless RaiseExcept() is set. Every operation leaves
//   its outcome in LastError() (Windows Sockets numbers, sockerrors.h; 0 is
//   success) and LastErrorDesc(); the caller tests them after each step.
// - No operation closes the handle on an error; the caller decides.
// - Timeouts are milliseconds: -1 waits without limit, 0 polls.
// - Bytes travel in std::string unchanged (8-bit text, raw bytes).
// - One thread uses a socket at a time. Only the stop flag and Abort() may
//   come from another thread.
// - Calls between the virtual operations go through the virtual table, so an
//   override (TTCPBlockSocket's secure layer, its SOCKS and tunnel roads)
//   changes the base routines that call it.
// - Deadline(), when set, bounds every wait of every call besides the
//   call's own timeout: see the property.

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/deadline.h"
#include "net/netlimits.h"
#include "net/socket/sockapi.h"
#include "net/socket/sockerrors.h"
#include "net/socket/socketoptions.h"

// The operating system's socket handle.
using TSocket = int;
inline constexpr TSocket kInvalidSocket = -1;

enum class TSocketFamily : std::uint8_t {
  SF_Any = 0,
  SF_IP4 = 1,
  SF_IP6 = 2,
};

// SF_IP4 -> AF_INET, SF_IP6 -> AF_INET6, anything else AF_UNSPEC.
int FamilyToAddrFamily(TSocketFamily family);

// Milliseconds from a monotonic clock, cut to 32 bits: it wraps about every
// 49.7 days, so two ticks are compared only through TickDiff.
std::uint32_t TickNow();
// Milliseconds from oldTick to newTick, across one wrap of the counter. A
// newTick below oldTick without a wrap (a clock that stepped back) gives the
// distance the other way.
std::uint32_t TickDiff(std::uint32_t oldTick, std::uint32_t newTick);

// Defaults of the socket; its size limits are in net/netlimits.h.
inline constexpr std::int32_t kDefaultNonblockSendTimeout = 15000;
// The bandwidth limit sleeps in slices of this length and looks at the stop
// flag between them.
inline constexpr std::int32_t kThrottleSliceMs = 250;
// Reading the buffer sizes when the query fails.
inline constexpr std::int32_t kUnknownBufferSize = 1024;

class TBlockSocket {
 public:
  TBlockSocket();
  // The stub names an alternate socket library; this platform has one, so
  // it is ignored.
  explicit TBlockSocket(const std::string& stub);
  virtual ~TBlockSocket();

  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  // --- handle and connection -------------------------------------------

  // Makes a handle now when Family() is SF_IP4 or SF_IP6 and none exists.
  void CreateSocket();
  // When no handle exists: resolves `value` (port "0") and makes a handle of
  // the family found.
  void CreateSocketByName(const std::string& value);
  // Binds to a local address, making the handle when needed. "0.0.0.0" port
  // "0" with no handle and family SF_Any does nothing at all.
  void Bind(const std::string& ip, const std::string& port);
  // Connects to ip:port, making the handle when needed. Bounded by
  // ConnectionTimeout() when that is above 0.
  virtual void Connect(const std::string& ip, const std::string& port);
  // Closes the connection.
  virtual void CloseSocket();
  // Closes the handle at once and drops the queued options.
  virtual void AbortSocket();
  // Thread-safe: cuts the socket off from another thread. Sets the stop flag
  // and shuts the open handle down, so a connect, wait, send or receive in
  // progress returns within milliseconds; until ClearAbort() no new handle
  // is made and every connect fails with 10053.
  void Abort();
  void ClearAbort() { FAborted.store(false); }
  bool Aborted() const { return FAborted.load(); }

  void GetSinLocal();
  void GetSinRemote();
  void GetSins();
  virtual std::string GetLocalSinIP();
  virtual std::string GetRemoteSinIP();
  virtual std::int32_t GetLocalSinPort();
  virtual std::int32_t GetRemoteSinPort();
  // Fills RemoteSin() from text, for datagrams.
  void SetRemoteSin(const std::string& ip, const std::string& port);

  // --- sending ---------------------------------------------------------

  // Hands `length` bytes to the system in SendMaxChunk() pieces; returns the
  // bytes sent. Length 0 makes no call and leaves LastError() untouched.
  virtual std::int32_t SendBuffer(const void* buffer, std::int32_t length);
  virtual void SendByte(std::uint8_t data);
  virtual void SendString(const std::string& data);
  // 4 bytes, least significant first.
  virtual void SendInteger(std::int32_t data);
  // The length as 4 bytes least significant first, then the data, in one
  // write.
  virtual void SendBlock(const std::string& data);
  // The rest of the stream; with a size prefix most significant first
  // (SendStream) or least significant first (SendStreamSwapped). An empty
  // stream sends nothing, not even the prefix.
  virtual void SendStreamRaw(std::istream& stream);
  virtual void SendStream(std::istream& stream);
  virtual void SendStreamSwapped(std::istream& stream);
  // Datagram send to RemoteSin().
  virtual std::int32_t SendBufferTo(const void* buffer, std::int32_t length);

  // --- receiving -------------------------------------------------------

  // One system receive of at most `length` bytes; ignores the line buffer.
  // A peer's orderly close gives 0 and 10054.
  virtual std::int32_t RecvBuffer(void* buffer, std::int32_t length);
  // Exactly `len` bytes unless an error stops it; bytes that arrived beyond
  // `len` stay in the line buffer. Returns the bytes copied.
  virtual std::int32_t RecvBufferEx(void* buffer, std::int32_t len, std::int32_t timeout);
  // Exactly `len` bytes, or empty on any error.
  virtual std::string RecvBufferStr(std::int32_t len, std::int32_t timeout);
  // One byte; 0 on error.
  virtual std::uint8_t RecvByte(std::int32_t timeout);
  // 4 bytes, least significant first; 0 on error.
  virtual std::int32_t RecvInteger(std::int32_t timeout);
  // A line ended by CR LF (also CR, LF or LF CR with ConvertLineEnd()); empty
  // on error.
  virtual std::string RecvString(std::int32_t timeout);
  // The bytes before the next `terminator`. On error the bytes gathered stay
  // in the line buffer.
  virtual std::string RecvTerminated(std::int32_t timeout, const std::string& terminator);
  // The line buffer when it holds anything, else what the system holds (at
  // most kMaxWaitingData bytes), waiting up to `timeout`.
  virtual std::string RecvPacket(std::int32_t timeout);
  // A length (RecvInteger), then that many bytes.
  virtual std::string RecvBlock(std::int32_t timeout);
  // Appends packets until an error (normally the peer's close or the
  // timeout).
  virtual void RecvStreamRaw(std::ostream& stream, std::int32_t timeout);
  void RecvStreamRaw(std::string& stream, std::int32_t timeout);
  // Appends exactly `size` bytes, read in SendMaxChunk() pieces; stops at
  // the first error.
  void RecvStreamSize(std::ostream& stream, std::int32_t timeout, std::int32_t size);
  void RecvStreamSize(std::string& stream, std::int32_t timeout, std::int32_t size);
  // A size prefix (least significant first; most significant first for
  // RecvStreamSwapped), then RecvStreamSize.
  virtual void RecvStream(std::ostream& stream, std::int32_t timeout);
  virtual void RecvStreamSwapped(std::ostream& stream, std::int32_t timeout);
  // Copies waiting bytes without consuming them.
  virtual std::int32_t PeekBuffer(void* buffer, std::int32_t length);
  // Waits up to `timeout` and peeks one byte; 0 and 10060 when none came.
  virtual std::uint8_t PeekByte(std::int32_t timeout);
  // Datagram receive; RemoteSin() becomes the sender.
  virtual std::int32_t RecvBufferFrom(void* buffer, std::int32_t length);

  // --- readiness and housekeeping ----------------------------------------

  // Readable: data waiting, or the peer has closed or reset.
  virtual bool CanRead(std::int32_t timeout);
  // True at once when the line buffer holds bytes, else CanRead.
  virtual bool CanReadEx(std::int32_t timeout);
  virtual bool CanWrite(std::int32_t timeout);
  // Bytes the system holds for reading, at most kMaxWaitingData; 0 when the
  // query fails.
  virtual std::int32_t WaitingData();
  // The line buffer's length when it is not empty, else WaitingData().
  std::int32_t WaitingDataEx();
  // Drops the line buffer and what has already arrived.
  void Purge();
  // One wait over the handles of every socket in `socketList`; the readable
  // ones land in `canReadList`.
  bool GroupCanRead(const std::vector<TBlockSocket*>& socketList, std::int32_t timeout,
                    std::vector<TBlockSocket*>& canReadList);

  // --- options ---------------------------------------------------------

  void SetLinger(bool enable, std::int32_t lingerMs);
  std::int32_t SizeRecvBuffer();
  void SetSizeRecvBuffer(std::int32_t size);
  std::int32_t SizeSendBuffer();
  void SetSizeSendBuffer(std::int32_t size);
  bool NonBlockMode() const { return FNonBlockMode; }
  void SetNonBlockMode(bool value);
  void SetRecvTimeout(std::int32_t timeout);
  void SetSendTimeout(std::int32_t timeout);
  // SetSendTimeout, then SetRecvTimeout.
  void SetTimeout(std::int32_t timeout);
  void EnableReuse(bool value);
  std::int32_t TTL();
  void SetTTL(std::int32_t ttl);
  // TCP_NODELAY on every TCP handle this socket makes from now on (and on
  // the one it has): a request written whole goes out at once instead of
  // waiting for the peer's acknowledgement of what went before. Unlike the
  // queued options it outlives the handle.
  bool NoDelay() const { return FNoDelay; }
  void SetNoDelay(bool value);

  // --- errors ----------------------------------------------------------

  void ResetLastError();
  // Applied to the result of each system call: -1 stores the system's error
  // (translated) and its text; anything else leaves 0. Returns LastError().
  virtual std::int32_t SockCheck(std::int32_t sockResult);
  // Refreshes LastErrorDesc(); reports a real error (not 0, 10035, 10036)
  // with HR_Error and throws ESocketError when RaiseExcept() is set.
  void ExceptCheck();
  static std::string GetErrorDesc(std::int32_t errorCode);
  virtual std::string GetErrorDescEx();

  // --- name resolution (family, type and protocol of this socket) --------

  void ResolveNameToIP(const std::string& name, std::vector<std::string>& ipList);
  std::string ResolveName(const std::string& name);
  std::uint16_t ResolvePort(const std::string& port);
  std::string ResolveIPToName(const std::string& ip);
  std::string LocalName();

  // 0 here; 1 (stream) in TTCPBlockSocket.
  virtual std::int32_t GetSocketType();
  // 0 here; 6 (TCP) in TTCPBlockSocket.
  virtual std::int32_t GetSocketProtocol();

  // --- properties --------------------------------------------------------

  std::int32_t Tag() const { return FTag; }
  void SetTag(std::int32_t value) { FTag = value; }
  bool RaiseExcept() const { return FRaiseExcept; }
  void SetRaiseExcept(bool value) { FRaiseExcept = value; }
  // Cap on the length of one line read by RecvTerminated; 0 = no cap.
  std::int32_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(std::int32_t value) { FMaxLineLength = value; }
  // Bytes per second; 0 or less = unlimited.
  std::int32_t MaxSendBandwidth() const { return FMaxSendBandwidth; }
  void SetMaxSendBandwidth(std::int32_t value) { FMaxSendBandwidth = value; }
  std::int32_t MaxRecvBandwidth() const { return FMaxRecvBandwidth; }
  void SetMaxRecvBandwidth(std::int32_t value) { FMaxRecvBandwidth = value; }
  void SetMaxBandwidth(std::int32_t value) {
    FMaxSendBandwidth = value;
    FMaxRecvBandwidth = value;
  }
  bool ConvertLineEnd() const { return FConvertLineEnd; }
  void SetConvertLineEnd(bool value) { FConvertLineEnd = value; }
  bool PreferIP4() const { return FPreferIP4; }
  void SetPreferIP4(bool value) { FPreferIP4 = value; }
  bool InterPacketTimeout() const { return FInterPacketTimeout; }
  void SetInterPacketTimeout(bool value) { FInterPacketTimeout = value; }
  std::int32_t SendMaxChunk() const { return FSendMaxChunk; }
  // Must be positive; other values are ignored.
  void SetSendMaxChunk(std::int32_t value) {
    if (value > 0) FSendMaxChunk = value;
  }
  // May be set from another thread; the next check point clears it and
  // fails with 10053.
  bool StopFlag() const { return FStopFlag.load(); }
  void SetStopFlag(bool value) { FStopFlag.store(value); }
  std::int32_t NonblockSendTimeout() const { return FNonblockSendTimeout; }
  void SetNonblockSendTimeout(std::int32_t value) { FNonblockSendTimeout = value; }
  std::int32_t HeartbeatRate() const { return FHeartbeatRate; }
  void SetHeartbeatRate(std::int32_t value) { FHeartbeatRate = value; }
  // Limit of one connect in ms; 0 leaves it to the system. A connect that
  // does not stand in time fails with 10060 and leaves the handle open, as
  // any failed connect does.
  std::int32_t ConnectionTimeout() const { return FConnectionTimeout; }
  void SetConnectionTimeout(std::int32_t value) { FConnectionTimeout = value; }
  // The moment every wait of the socket ends by, whatever timeout its call
  // was given: the connect, the waits for reading and writing, receives,
  // sends (which then never block in the system) and the secure layer's
  // waits are cut to the time left, and once it has passed they fail at
  // once with 10060, bytes already waiting or not. Each step of a SOCKS
  // negotiation or a tunnel answer, each line, gets its own timeout; a
  // peer that answers each one just in time cannot stretch the whole past
  // this. None by default: each call keeps its own timeout alone.
  const TDeadline& Deadline() const { return FDeadline; }
  void SetDeadline(TDeadline value) { FDeadline = value; }

  const THookSocketStatus& OnStatus() const { return FOnStatus; }
  void SetOnStatus(THookSocketStatus value) { FOnStatus = std::move(value); }
  const THookDataFilter& OnReadFilter() const { return FOnReadFilter; }
  void SetOnReadFilter(THookDataFilter value) { FOnReadFilter = std::move(value); }
  const THookCreateSocket& OnCreateSocket() const { return FOnCreateSocket; }
  void SetOnCreateSocket(THookCreateSocket value) { FOnCreateSocket = std::move(value); }
  const THookMonitor& OnMonitor() const { return FOnMonitor; }
  void SetOnMonitor(THookMonitor value) { FOnMonitor = std::move(value); }
  const THookHeartbeat& OnHeartbeat() const { return FOnHeartbeat; }
  void SetOnHeartbeat(THookHeartbeat value) { FOnHeartbeat = std::move(value); }

  TSocketFamily Family() const { return FFamily; }
  void SetFamily(TSocketFamily value) { AssignFamily(value); }
  TSocket Socket() const { return FSocket; }
  // Adopts a handle made elsewhere (for example by Accept). Queued options
  // are not applied to it.
  void SetSocket(TSocket value) { AssignSocket(value); }
  const TVarSin& LocalSin() const { return FLocalSin; }
  void SetLocalSin(const TVarSin& value) { FLocalSin = value; }
  const TVarSin& RemoteSin() const { return FRemoteSin; }
  void SetRemoteSin(const TVarSin& value) { FRemoteSin = value; }
  std::int32_t LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }
  bool IP6used() const { return FIP6used; }
  std::int32_t RecvCounter() const { return FRecvCounter; }
  std::int32_t SendCounter() const { return FSendCounter; }
  // Bytes received but not yet handed out.
  std::string LineBuffer() const { return FBuffer.substr(FBufferPos); }
  void SetLineBuffer(std::string value) {
    FBuffer = std::move(value);
    FBufferPos = 0;
  }
  TWSAData WSAData() const { return SocketStartupRecord(); }

 protected:
  virtual void AssignFamily(TSocketFamily value);
  virtual void AssignSocket(TSocket value);
  // Sends the rest of `stream` in SendMaxChunk() pieces; `withSize` puts the
  // remaining size in front of the first piece, most significant byte first
  // unless `littleEndian`.
  virtual void SendStreamCore(std::istream& stream, bool withSize, bool littleEndian);
  // One wait for readability; LastError() holds a failed wait's error.
  virtual bool WaitReadable(std::int32_t timeout);

  // Prepares `sin` for ip:port with the family rules of this socket, leaving
  // the resolver's outcome in LastError(). Reports the resolving steps.
  void BuildSockAddr(TVarSin& sin, const std::string& ip, const std::string& port);
  // Makes the handle for `sin`'s family unless one exists; applies the
  // queued options and reports the creation.
  void OpenHandle(const TVarSin& sin);
  // Heartbeat, then the stop flag: when set it is cleared, LastError()
  // becomes 10053 and the answer is true.
  bool CheckStopFlag();
  // Sleeps as long as the bandwidth limit asks before `length` more bytes.
  void ThrottleBandwidth(std::int32_t length, std::int32_t maxB, std::uint32_t& next);

  // Queues an option while there is no handle, else applies it at once.
  void QueueOption(const TSocketOption& option);
  void ApplyQueuedOptions();
  void ApplyOption(const TSocketOption& option);
  void ApplyNoDelay();
  std::size_t QueuedOptionCount() const { return FDelayedOptions.size(); }

  void ReportStatus(THookSocketReason reason, const std::string& value);
  void ReportMonitor(bool writing, const void* buffer, std::int32_t len);
  void ReportCreateSocket();
  void ReportHeartbeat();
  // Runs the read filter over the first `len` bytes of `buffer`; it may
  // lower `len`.
  void ApplyReadFilter(void* buffer, std::int32_t& len);

  // The close a destructor makes: derived classes whose CloseSocket does
  // more call this from their own destructor, so that the object is closed
  // through the most derived CloseSocket exactly once.
  void CloseForDestroy();
  // Closes the handle under FHandleLock (see Abort()).
  void CloseHandle();

  // For the roads of derived classes that fail without a system error of
  // their own (a refused SOCKS request, a secure-layer step); the text
  // follows at the next ExceptCheck.
  void SetLastError(std::int32_t code) { FLastError = code; }
  // For transfers that bypass SendBuffer/RecvBuffer's system calls (the
  // secure layer) but count their bytes the same way.
  void AddSendCounter(std::int32_t count) { FSendCounter += count; }
  void AddRecvCounter(std::int32_t count) { FRecvCounter += count; }

  bool LastCR() const { return FLastCR; }
  bool LastLF() const { return FLastLF; }

 private:
  // The part of a packet receive that goes to the system once the line
  // buffer is empty: what the system holds, waiting up to `timeout` when it
  // holds nothing, appended to `out`. Leaves the outcome in LastError().
  void RecvPacketFromSystem(std::int32_t timeout, std::string& out);
  // Drops the partner byte of a CR or LF that ended the previous line, from
  // `data` starting at `pos`; clears both flags when data is at hand.
  void ApplyLineEndCarry(const std::string& data, std::size_t& pos);
  // When the line buffer holds bytes: the carry-over and checkpoint of a
  // packet taken from it, leaving the bytes in place; false when empty.
  bool TakeBufferedPacket();
  // RecvTerminated's steps. The scan is where one call stands in the bytes
  // it has gathered (blocksocket_recv.cpp).
  struct TTerminatorScan;
  // Moves the lone CR or LF that ended the previous line into the scan.
  void TakeLineEndCarry(TTerminatorScan& scan);
  // One pass over `bytes`: the carried line end, the terminator search and
  // the line cap. True when the call ends: the terminator found, or the
  // line over MaxLineLength() (10055 in LastError()).
  bool ScanPass(TTerminatorScan& scan, const std::string& bytes);
  // The first pass when the line buffer holds bytes, scanned in place.
  bool ScanLineBuffer(TTerminatorScan& scan);
  // After a pass that did not end the call: the wait of the next pass cut
  // to what is left of `limit`; true with 10060 once none is left.
  bool LimitSpent(const TDeadline& limit, std::int32_t& timeout);
  // The passes that read the system, until the scan ends the call or a
  // read or the limit does; the line found goes to `line`.
  void GatherTerminated(std::int32_t timeout, const TDeadline& limit, TTerminatorScan& scan,
                        std::string& line);
  std::size_t BufferedSize() const { return FBuffer.size() - FBufferPos; }
  void ConsumeBuffer(std::size_t count);
  // A connect bounded by ConnectionTimeout() and Deadline(); returns the system call's
  // result with errno set as a failed connect would.
  int ConnectWithTimeout(const TVarSin& sin);
  void ResetFDSet();
  // Without a handle every send, receive and wait fails at once with 10038
  // (not a socket); true when that is the case.
  bool RefuseWithoutHandle();
  // Once Deadline() has passed: LastError() 10060 (reported as any error
  // is) and true.
  bool FailPastDeadline();

  THookSocketStatus FOnStatus;
  THookDataFilter FOnReadFilter;
  THookCreateSocket FOnCreateSocket;
  THookMonitor FOnMonitor;
  THookHeartbeat FOnHeartbeat;
  TVarSin FLocalSin;
  TVarSin FRemoteSin;
  std::int32_t FTag = 0;
  // The line buffer is FBuffer from FBufferPos on: lines are handed out by
  // moving the offset, and the consumed front is erased only once it
  // outweighs the rest, so cutting many lines costs per line, not per
  // buffer.
  std::string FBuffer;
  std::size_t FBufferPos = 0;
  bool FRaiseExcept = false;
  bool FNonBlockMode = false;
  bool FNoDelay = false;
  std::int32_t FMaxLineLength = 0;
  std::int32_t FMaxSendBandwidth = 0;
  std::uint32_t FNextSend = 0;
  std::int32_t FMaxRecvBandwidth = 0;
  std::uint32_t FNextRecv = 0;
  bool FConvertLineEnd = false;
  bool FLastCR = false;
  bool FLastLF = false;
  bool FBinded = false;
  TSocketFamily FFamily = TSocketFamily::SF_Any;
  TSocketFamily FFamilySave = TSocketFamily::SF_Any;
  bool FIP6used = false;
  bool FPreferIP4 = true;
  // Options waiting for a handle, in the order they were requested.
  std::vector<TSocketOption> FDelayedOptions;
  bool FInterPacketTimeout = true;
  // The wait record of the current handle, prepared once per handle. It
  // names no descriptor until there is a handle: a zeroed record would wait
  // on standard input.
  pollfd FFDSet{kInvalidSocket, 0, 0};
  std::int32_t FRecvCounter = 0;
  std::int32_t FSendCounter = 0;
  std::int32_t FSendMaxChunk = kDefaultSendMaxChunk;
  std::atomic<bool> FStopFlag{false};
  std::atomic<bool> FAborted{false};
  // Taken by Abort() and by every change of FSocket, so that another
  // thread never shuts down a handle number that was closed and reused.
  std::mutex FHandleLock;
  std::int32_t FNonblockSendTimeout = kDefaultNonblockSendTimeout;
  std::int32_t FHeartbeatRate = 0;
  std::int32_t FConnectionTimeout = 0;
  TDeadline FDeadline;
  TSocket FSocket = kInvalidSocket;
  std::int32_t FLastError = 0;
  std::string FLastErrorDesc;
  bool FDestroyClosed = false;
};
