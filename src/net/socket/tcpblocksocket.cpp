#include "net/socket/tcpblocksocket.h"

#include <sys/socket.h>

#include "net/socket/ssl.h"

namespace {
constexpr std::int32_t kStreamSocketType = SOCK_STREAM;
constexpr std::int32_t kTcpProtocol = IPPROTO_TCP;
}  // namespace

TTCPBlockSocket::TTCPBlockSocket() = default;

TTCPBlockSocket::~TTCPBlockSocket() {
  // Closed here, through this class's CloseSocket, while the secure-layer
  // object still exists; it is freed after this body.
  CloseForDestroy();
}

void TTCPBlockSocket::CloseSocket() {
  // A healthy connection tells the peer that no more data follows and drops
  // what has already arrived; after an error there is nothing to say.
  if (Socket() != kInvalidSocket && LastError() == 0) {
    ::shutdown(Socket(), SHUT_WR);
    Purge();
  }
  TBlockSocket::CloseSocket();
}

void TTCPBlockSocket::Connect(const std::string& ip, const std::string& port) {
  TBlockSocket::Connect(ip, port);
  if (LastError() == 0) ReportAfterConnect();
}

void TTCPBlockSocket::Listen() {
  SockCheck(::listen(Socket(), SOMAXCONN));
  GetSins();
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_Listen, "");
}

TSocket TTCPBlockSocket::Accept() {
  TVarSin peer;
  socklen_t len = sizeof(peer);
  const TSocket result = ::accept(Socket(), peer.SockAddr(), &len);
  SockCheck(result == kInvalidSocket ? -1 : 0);
  if (result != kInvalidSocket) SetRemoteSin(peer);
  ExceptCheck();
  ReportStatus(THookSocketReason::HR_Accept, "");
  return result;
}

std::int32_t TTCPBlockSocket::GetSocketType() { return kStreamSocketType; }

std::int32_t TTCPBlockSocket::GetSocketProtocol() { return kTcpProtocol; }

void TTCPBlockSocket::ReportAfterConnect() {
  if (FOnAfterConnect) FOnAfterConnect(this);
}
