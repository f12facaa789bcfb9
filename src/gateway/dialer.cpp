#include "gateway/dialer.h"

#include "common/deadline.h"
#include "common/numbers.h"
#include "net/socket/sockerrors.h"
#include "net/socket/tcpblocksocket.h"

TDialResult DialUpstream(const TUpstream& upstream, const std::string& host,
                         const std::string& port, std::int32_t timeoutMs) {
  TDialResult result;
  TTCPBlockSocket socket;
  socket.SetDeadline(TDeadline::In(timeoutMs));
  socket.SetConnectionTimeout(timeoutMs);
  if (upstream.Kind == ProxyKind::HTTP) {
    socket.SetHTTPTunnelIP(upstream.Host);
    socket.SetHTTPTunnelPort(upstream.Port);
    socket.SetHTTPTunnelUser(upstream.User);
    socket.SetHTTPTunnelPass(upstream.Password);
    socket.SetHTTPTunnelTimeout(timeoutMs);
  } else {
    socket.SetSocksIP(upstream.Host);
    socket.SetSocksPort(upstream.Port);
    socket.SetSocksType(upstream.Kind == ProxyKind::SOCKS5 ? TSocksType::ST_Socks5
                                                           : TSocksType::ST_Socks4);
    socket.SetSocksUsername(upstream.User);
    socket.SetSocksPassword(upstream.Password);
    socket.SetSocksResolver(true);
    socket.SetSocksTimeout(timeoutMs);
  }
  socket.Connect(host, port);
  const int error = socket.LastError();
  const bool negotiated = upstream.Kind == ProxyKind::HTTP
                              ? socket.HTTPTunnel()
                              : socket.SocksRefusal() == TSocksRefusal::None && error == 0;
  if (error == 0 && negotiated) {
    result.Leftover = socket.LineBuffer();
    result.Fd = socket.Socket();
    socket.SetSocket(kInvalidSocket);
    return result;
  }
  result.Code =
      upstream.Kind == ProxyKind::HTTP ? socket.HTTPTunnelStatus() : socket.SocksLastError();
  result.ErrorText = std::to_string(error) + " " + socket.LastErrorDesc();
  if (error == 10060) {
    result.Failure = DialFailure::TimedOut;
  } else if (socket.SocksRefusal() != TSocksRefusal::None ||
             (upstream.Kind == ProxyKind::HTTP && socket.HTTPTunnelStatus() != 0) ||
             (upstream.Kind != ProxyKind::HTTP && socket.UsingSocks())) {
    result.Failure = DialFailure::Negotiation;
  } else if (error == 10091 || error == 11003) {
    // The upstream answered, but not with its protocol.
    result.Failure = DialFailure::Negotiation;
  } else {
    result.Failure = DialFailure::Refused;
  }
  return result;
}

TDialResult ForwardThroughHttp(const TUpstream& upstream, const std::string& head, bool awaitStatus,
                               std::int32_t timeoutMs) {
  TDialResult result;
  TTCPBlockSocket socket;
  socket.SetDeadline(TDeadline::In(timeoutMs));
  socket.SetConnectionTimeout(timeoutMs);
  socket.Connect(upstream.Host, upstream.Port);
  if (socket.LastError() == 0) socket.SendString(head);
  // "HTTP/1.1 200" and the blank after it: enough to know the status.
  constexpr std::size_t kStatusBytes = 13;
  while (awaitStatus && socket.LastError() == 0 && result.Leftover.size() < kStatusBytes)
    result.Leftover += socket.RecvPacket(timeoutMs);
  const int error = socket.LastError();
  if (error != 0) {
    result.ErrorText = std::to_string(error) + " " + socket.LastErrorDesc();
    result.Failure =
        error == 10060 ? DialFailure::TimedOut
        : result.Leftover.empty() && socket.RecvCounter() == 0 && socket.SendCounter() == 0
            ? DialFailure::Refused
            : DialFailure::Negotiation;
    return result;
  }
  if (awaitStatus) {
    const std::string_view answer = result.Leftover;
    const auto status = answer.substr(0, 5) == "HTTP/" && answer.size() >= 12
                            ? ReadDigits(answer.substr(9, 3), 999)
                            : std::nullopt;
    result.Code = status ? static_cast<int>(*status) : 0;
    if (!status || result.Code == 407 || result.Code == 502 || result.Code == 503 ||
        result.Code == 504) {
      result.Failure = DialFailure::Negotiation;
      result.ErrorText = status ? "answered " + std::to_string(result.Code) : "no HTTP answer";
      return result;
    }
  }
  result.Leftover += socket.LineBuffer();
  result.Fd = socket.Socket();
  socket.SetSocket(kInvalidSocket);
  return result;
}
