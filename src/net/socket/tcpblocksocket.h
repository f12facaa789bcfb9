#pragma once
// The TCP stream socket the system creates: it chooses how Connect reaches
// its target and owns the secure-layer object.
//
// Connect takes the first road that applies:
//   1. SocksIP() set        through the SOCKS server (sockssocket.h)
//   2. HTTPTunnelIP() set   through an HTTP proxy's CONNECT (httptunnel.h)
//   3. otherwise            straight to the target
// and calls OnAfterConnect when the road left LastError() at 0.
//
// The secure layer (ssl.h) carries the transfers, and answers the waits for
// reading, in place of the system calls while SSL()->SSLEnabled() is true:
// from a successful SSLDoConnect until the connection is closed. The line
// reader, packet and stream operations run over it unchanged. Its failures
// surface as LastError() 10091, described by the secure layer's own text
// (a wait of the layer that ran out of time, in the handshake, a read or a
// write, as 10060, like any other wait); a 10091 from a SOCKS or tunnel
// refusal keeps the text of the number.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "net/socket/socketoptions.h"
#include "net/socket/sockssocket.h"
#include "net/socket/ssl.h"

inline constexpr std::int32_t kDefaultHTTPTunnelTimeout = 30000;

class TTCPBlockSocket : public TSocksBlockSocket {
 public:
  // With the process-wide DefaultSSLClass().
  TTCPBlockSocket();
  // With the secure layer `sslPlugin` makes for this socket.
  explicit TTCPBlockSocket(const TSSLClass& sslPlugin);
  ~TTCPBlockSocket() override;

  // Signals the end of sending and drains what has arrived before closing a
  // healthy connection; one that ended in an error closes at once.
  void CloseSocket() override;
  // Ends a secure link first: it must never outlive its handle.
  void AbortSocket() override;
  // Connects to the target by the first road that applies (see above) and,
  // on success, calls OnAfterConnect.
  void Connect(const std::string& ip, const std::string& port) override;
  // Listens with the system's largest backlog, or, with SocksIP() set, asks
  // the SOCKS server to BIND; reports HR_Listen.
  virtual void Listen();
  // Accepts one connection into a new handle, which the caller owns (hand it
  // to another socket's SetSocket); RemoteSin() becomes its peer. While
  // UsingSocks(), reads the SOCKS server's second BIND reply instead and
  // returns this socket's own handle. Reports HR_Accept.
  virtual TSocket Accept();

  std::int32_t SendBuffer(const void* buffer, std::int32_t length) override;
  std::int32_t RecvBuffer(void* buffer, std::int32_t length) override;
  std::int32_t WaitingData() override;

  // Answered from the SOCKS negotiation while UsingSocks(), the remote ones
  // from the tunnel while HTTPTunnel(), else from the handle.
  std::string GetLocalSinIP() override;
  std::string GetRemoteSinIP() override;
  std::int32_t GetLocalSinPort() override;
  std::int32_t GetRemoteSinPort() override;

  std::int32_t GetSocketType() override;
  std::int32_t GetSocketProtocol() override;
  std::string GetErrorDescEx() override;

  // Starts the secure layer over the open connection; LastError() 10091 when
  // it fails, 10060 when the server's answers did not come within
  // ConnectionTimeout() or before Deadline() (see openssl.h). Bytes that came before it (a
  // proxy's stray answer bytes) are dropped: they must never pass for data
  // of the secure link.
  void SSLDoConnect();
  // Accepts a secure layer from the peer; whether LastError() stayed 0.
  bool SSLAcceptConnection();
  // Closes the secure layer in both directions; its outcome is not recorded.
  void SSLDoShutdown();

  const THookAfterConnect& OnAfterConnect() const { return FOnAfterConnect; }
  void SetOnAfterConnect(THookAfterConnect value) { FOnAfterConnect = std::move(value); }
  TCustomSSL* SSL() const { return FSSL.get(); }
  // The host the last Connect was asked to reach, through whichever road:
  // the secure layer's server name when none is set.
  const std::string& TargetHost() const { return FTargetHost; }

  const std::string& HTTPTunnelIP() const { return FHTTPTunnelIP; }
  void SetHTTPTunnelIP(std::string value) { FHTTPTunnelIP = std::move(value); }
  const std::string& HTTPTunnelPort() const { return FHTTPTunnelPort; }
  void SetHTTPTunnelPort(std::string value) { FHTTPTunnelPort = std::move(value); }
  // True once a tunnel stands: the proxy answered with a 2xx status; false
  // from the start of every later Connect or Listen.
  bool HTTPTunnel() const { return FHTTPTunnel; }
  // The status code of the proxy's last answer to CONNECT, 0 when none came.
  int HTTPTunnelStatus() const { return FHTTPTunnelStatus; }
  const std::string& HTTPTunnelUser() const { return FHTTPTunnelUser; }
  void SetHTTPTunnelUser(std::string value) { FHTTPTunnelUser = std::move(value); }
  const std::string& HTTPTunnelPass() const { return FHTTPTunnelPass; }
  void SetHTTPTunnelPass(std::string value) { FHTTPTunnelPass = std::move(value); }
  // Timeout of each line read from the proxy's answer; Deadline() bounds
  // the answer as a whole.
  std::int32_t HTTPTunnelTimeout() const { return FHTTPTunnelTimeout; }
  void SetHTTPTunnelTimeout(std::int32_t value) { FHTTPTunnelTimeout = value; }

 protected:
  // While a secure link stands, readable means decrypted bytes waiting
  // or the end of the link, not bytes on the handle.
  bool WaitReadable(std::int32_t timeout) override;
  void ReportAfterConnect();
  // The tunnel road of Connect.
  void ConnectThroughTunnel(const std::string& ip, const std::string& port);

 private:
  bool SecureLayerActive() const { return FSSL && FSSL->SSLEnabled(); }
  // A new connection answers Accept() and the address queries from its own
  // road only: whatever a SOCKS server or a proxy said for the last one,
  // even when this one fails before its road is taken.
  void ForgetLastRoad();
  // LastError() 10091 caused by the secure layer, whose text describes it.
  void SetSecureLayerError();
  // Reads the proxy's answer up to its empty line, deciding HTTPTunnel()
  // from the status line.
  void ReadTunnelAnswer();

  THookAfterConnect FOnAfterConnect;
  std::unique_ptr<TCustomSSL> FSSL;
  std::string FTargetHost;
  std::string FHTTPTunnelIP;
  std::string FHTTPTunnelPort;
  bool FHTTPTunnel = false;
  int FHTTPTunnelStatus = 0;
  std::string FHTTPTunnelRemoteIP;
  std::string FHTTPTunnelRemotePort;
  std::string FHTTPTunnelUser;
  std::string FHTTPTunnelPass;
  std::int32_t FHTTPTunnelTimeout = kDefaultHTTPTunnelTimeout;
  // The last 10091 (or 10060 of its wait) came from the secure layer (not
  // from a SOCKS or tunnel refusal).
  bool FSecureLayerFailed = false;
  // Bandwidth clocks of the secure-layer transfers.
  std::uint32_t FSSLNextSend = 0;
  std::uint32_t FSSLNextRecv = 0;
};
