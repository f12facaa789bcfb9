#include "net/socket/tcpblocksocket.h"

#include <sys/socket.h>

#include <algorithm>

#include "common/deadline.h"
#include "common/iptext.h"
#include "common/numbers.h"
#include "common/scopeexit.h"
#include "net/netlimits.h"
#include "net/socket/httptunnel.h"
#include "net/socket/sockapi.h"

namespace {

constexpr std::int32_t kStreamSocketType = SOCK_STREAM;
constexpr std::int32_t kTcpProtocol = IPPROTO_TCP;

// A decimal port text as a number; 0 when it is not one.
std::int32_t PortTextValue(const std::string& text) {
  return ReadInt32(text, TSignRule::MinusOnly).value_or(0);
}

}  // namespace

TTCPBlockSocket::TTCPBlockSocket() : TTCPBlockSocket(DefaultSSLClass()) {}

TTCPBlockSocket::TTCPBlockSocket(const TSSLClass& sslPlugin) {
  if (sslPlugin) FSSL = sslPlugin(this);
  // A socket always has a secure layer to ask; a factory that made none
  // gets the one that refuses every action.
  if (!FSSL) FSSL = std::make_unique<TSSLNone>(this);
}

TTCPBlockSocket::~TTCPBlockSocket() {
  // Closed here, through this class's CloseSocket, while the secure-layer
  // object still exists; it is freed after this body.
  CloseForDestroy();
}

void TTCPBlockSocket::CloseSocket() {
  if (SecureLayerActive()) FSSL->Shutdown();
  // A healthy connection tells the peer that no more data follows and drops
  // what has already arrived; after an error there is nothing to say.
  if (Socket() != kInvalidSocket && LastError() == 0) {
    ::shutdown(Socket(), SHUT_WR);
    Purge();
  }
  TBlockSocket::CloseSocket();
}

void TTCPBlockSocket::AbortSocket() {
  if (SecureLayerActive()) FSSL->Shutdown();
  TSocksBlockSocket::AbortSocket();
}

void TTCPBlockSocket::Connect(const std::string& ip, const std::string& port) {
  // A 10091 from here on is a refusal by the SOCKS server or the proxy.
  FSecureLayerFailed = false;
  FTargetHost = ip;
  ForgetLastRoad();
  if (!SocksIP().empty()) {
    ConnectThroughSocks(ip, port);
  } else if (!FHTTPTunnelIP.empty()) {
    ConnectThroughTunnel(ip, port);
  } else {
    TBlockSocket::Connect(ip, port);
  }
  if (LastError() == 0) ReportAfterConnect();
}

void TTCPBlockSocket::Listen() {
  ForgetLastRoad();
  if (!SocksIP().empty()) {
    ListenThroughSocks();
    return;
  }
  SockCheck(::listen(Socket(), SOMAXCONN));
  GetSins();
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_Listen, "");
}

TSocket TTCPBlockSocket::Accept() {
  if (UsingSocks()) return AcceptThroughSocks();
  TVarSin peer;
  socklen_t len = sizeof(peer);
  const TSocket result = ::accept(Socket(), peer.SockAddr(), &len);
  SockCheck(result == kInvalidSocket ? -1 : 0);
  if (result != kInvalidSocket) SetRemoteSin(peer);
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_Accept, "");
  return result;
}

// ---- secure-layer branches of the transfers ----------------------------------

std::int32_t TTCPBlockSocket::SendBuffer(const void* buffer, std::int32_t length) {
  if (!SecureLayerActive()) return TSocksBlockSocket::SendBuffer(buffer, length);
  if (CheckStopFlag()) return 0;
  ResetLastError();
  ReportMonitor(true, buffer, length);
  const auto* bytes = static_cast<const char*>(buffer);
  std::int32_t sent = 0;
  while (sent < length) {
    const std::int32_t piece = std::min(length - sent, SendMaxChunk());
    if (piece <= 0) break;
    ThrottleBandwidth(piece, MaxSendBandwidth(), FSSLNextSend);
    const std::int32_t result = FSSL->SendBuffer(bytes + sent, piece);
    if (FSSL->LastError() != 0) {
      SetSecureLayerError();
      break;
    }
    if (result <= 0) break;
    sent += result;
    AddSendCounter(result);
    ReportStatus(THookSocketReason::HR_WriteCount, std::to_string(result));
  }
  ExceptCheck();
  return sent;
}

std::int32_t TTCPBlockSocket::RecvBuffer(void* buffer, std::int32_t length) {
  if (!SecureLayerActive()) return TSocksBlockSocket::RecvBuffer(buffer, length);
  if (CheckStopFlag()) return 0;
  ResetLastError();
  ThrottleBandwidth(length, MaxRecvBandwidth(), FSSLNextRecv);
  std::int32_t received = FSSL->RecvBuffer(buffer, length);
  if (FSSL->LastError() != 0) {
    SetSecureLayerError();
  } else if (received == 0 && length > 0) {
    // The peer ended the secure link, as a plain receive of 0 bytes says.
    SetLastError(WSAECONNRESET);
  }
  ExceptCheck();
  if (received > 0) {
    AddRecvCounter(received);
    ReportStatus(THookSocketReason::HR_ReadCount, std::to_string(received));
    ReportMonitor(false, buffer, received);
    ApplyReadFilter(buffer, received);
  }
  return received;
}

bool TTCPBlockSocket::WaitReadable(std::int32_t timeout) {
  if (!SecureLayerActive()) return TSocksBlockSocket::WaitReadable(timeout);
  // Bytes on the handle may be no more than part of a record, or a message
  // of the protocol itself: each time the handle becomes readable the layer
  // takes them in and says whether a read would now answer.
  const TDeadline end = TDeadline::In(timeout);  // none for -1
  bool polled = false;
  for (;;) {
    if (FSSL->ReadReady()) {
      ResetLastError();
      if (FSSL->LastError() == 0) return true;
      SetSecureLayerError();
      return false;
    }
    const std::int32_t left = end.LeftMs();
    if (polled && left == 0) {
      ResetLastError();
      return false;
    }
    if (!TSocksBlockSocket::WaitReadable(left)) return false;
    polled = true;
  }
}

std::int32_t TTCPBlockSocket::WaitingData() {
  if (SecureLayerActive() && Socket() != kInvalidSocket) {
    const std::int32_t pending = FSSL->WaitingData();
    if (pending > 0) return pending;
  }
  return TSocksBlockSocket::WaitingData();
}

void TTCPBlockSocket::SetSecureLayerError() {
  // A wait of the layer that ran out (its own limit or the deadline) is
  // reported as every other wait of the socket reports it.
  SetLastError(FSSL->LastError() == WSAETIMEDOUT ? WSAETIMEDOUT : WSASYSNOTREADY);
  FSecureLayerFailed = true;
}

void TTCPBlockSocket::SSLDoConnect() {
  ResetLastError();
  // Nothing may come before a secure link's first byte, which the
  // client sends: whatever a proxy left here is not the server's.
  SetLineBuffer(std::string());
  if (!FSSL->Connect()) SetSecureLayerError();
  ExceptCheck();
}

bool TTCPBlockSocket::SSLAcceptConnection() {
  ResetLastError();
  if (!FSSL->Accept()) SetSecureLayerError();
  ExceptCheck();
  return LastError() == 0;
}

void TTCPBlockSocket::SSLDoShutdown() {
  ResetLastError();
  FSSL->BiShutdown();
}

std::string TTCPBlockSocket::GetErrorDescEx() {
  // The secure layer's text describes a 10091 (or a 10060 of its waits) that
  // the secure layer caused. It keeps its error for good, but a later
  // refusal by a SOCKS server or a proxy is described as what it is.
  if (FSecureLayerFailed && FSSL && FSSL->LastError() != 0 &&
      (LastError() == WSASYSNOTREADY || LastError() == FSSL->LastError())) {
    return FSSL->LastErrorDesc();
  }
  return TSocksBlockSocket::GetErrorDescEx();
}

// ---- addresses -------------------------------------------------------------------

std::string TTCPBlockSocket::GetLocalSinIP() {
  if (UsingSocks()) return SocksLocalIP();
  return TSocksBlockSocket::GetLocalSinIP();
}

std::int32_t TTCPBlockSocket::GetLocalSinPort() {
  if (UsingSocks()) return PortTextValue(SocksLocalPort());
  return TSocksBlockSocket::GetLocalSinPort();
}

std::string TTCPBlockSocket::GetRemoteSinIP() {
  if (UsingSocks()) return SocksRemoteIP();
  if (FHTTPTunnel) return FHTTPTunnelRemoteIP;
  return TSocksBlockSocket::GetRemoteSinIP();
}

std::int32_t TTCPBlockSocket::GetRemoteSinPort() {
  if (UsingSocks()) return ResolvePort(SocksRemotePort());
  if (FHTTPTunnel) return PortTextValue(FHTTPTunnelRemotePort);
  return TSocksBlockSocket::GetRemoteSinPort();
}

std::int32_t TTCPBlockSocket::GetSocketType() { return kStreamSocketType; }

std::int32_t TTCPBlockSocket::GetSocketProtocol() { return kTcpProtocol; }

void TTCPBlockSocket::ForgetLastRoad() {
  ForgetSocksNegotiation();
  FHTTPTunnel = false;
  FHTTPTunnelStatus = 0;
}

void TTCPBlockSocket::ReportAfterConnect() {
  if (FOnAfterConnect) FOnAfterConnect(this);
}

// ---- HTTP tunnel road ------------------------------------------------------------

void TTCPBlockSocket::ConnectThroughTunnel(const std::string& ip, const std::string& port) {
  // As on the SOCKS road: a port that a direct connect refuses is refused
  // here before the proxy hears anything, not sent as port 0.
  if (const int refusal = CheckPortText(port, GetSocketProtocol(), GetSocketType())) {
    SetLastError(refusal);
    ExceptCheck();
    return;
  }
  const std::string portText = std::to_string(ResolvePort(port));
  TBlockSocket::Connect(FHTTPTunnelIP, FHTTPTunnelPort);
  if (LastError() != 0) return;

  const std::string host = TunnelHostText(ip, IsIPv6Literal(ip));
  if (!IsSafeTunnelHost(host)) {
    // A line break in the host would let it write headers of its own into
    // the request; such a target is refused with nothing sent.
    SetLastError(WSASYSNOTREADY);
  } else {
    SendString(BuildTunnelRequest(host, portText, FHTTPTunnelUser, FHTTPTunnelPass));
    if (LastError() == 0) ReadTunnelAnswer();
    if (LastError() == 0 && !FHTTPTunnel) SetLastError(WSASYSNOTREADY);
  }
  FHTTPTunnelRemoteIP = host;
  FHTTPTunnelRemotePort = portText;
  ExceptCheck();
}

void TTCPBlockSocket::ReadTunnelAnswer() {
  // The answer's lines are capped (a tighter cap of the caller's stays),
  // and the caller's cap comes back however the answer ends.
  const std::int32_t savedMaxLine = MaxLineLength();
  if (savedMaxLine <= 0 || savedMaxLine > kTunnelMaxLineLength) {
    SetMaxLineLength(kTunnelMaxLineLength);
  }
  TScopeExit restoreMaxLine([this, savedMaxLine]() noexcept { SetMaxLineLength(savedMaxLine); });
  for (std::size_t lines = 0; lines < kTunnelMaxAnswerLines; ++lines) {
    const std::string line = RecvTerminated(FHTTPTunnelTimeout, "\n");
    if (LastError() != 0) return;
    if (const auto verdict = TunnelStatusVerdict(line)) FHTTPTunnel = *verdict;
    if (const auto code = TunnelStatusCode(line)) FHTTPTunnelStatus = *code;
    if (IsTunnelHeaderEnd(line)) return;
  }
  // An answer whose header never ends is no tunnel, whatever its status.
  FHTTPTunnel = false;
}
