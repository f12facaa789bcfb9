#pragma once
// The HTTP front's pure half: the head of a client's proxy request, read
// from the bytes sent so far, and the head the upstream's target gets.
//
//   CONNECT host:port HTTP/1.1         a tunnel ([v6]:port for IPv6)
//   GET http://host[:port]/path HTTP/1.1   a request in absolute form,
//                                      any method; port 80 when none
//
// Lines may end in a lone LF. Until the empty line has come the read is
// Incomplete, unless kGatewayHeadCap is passed. A refusal names the status
// to answer before the connection is closed:
//   400  no request line, a folded or malformed header line, a target of
//        neither form, a scheme other than http in absolute form
//   431  a head over kGatewayHeadCap or more than kGatewayMaxHeaders lines

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class ProxyReadState : std::uint8_t { Incomplete, Refused, Done };

struct TProxyRequest {
  ProxyReadState State = ProxyReadState::Incomplete;
  int Status = 0;
  std::size_t Consumed = 0;
  std::string Method;
  std::string Version;
  // The target's host (IPv6 without brackets) and port.
  std::string Host;
  std::string Port;
  // The absolute form's path and query ("/" when none was given).
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Headers;

  bool Tunnel() const { return Method == "CONNECT"; }
};

TProxyRequest ReadProxyRequest(std::string_view bytes);

// The credential of a "Basic" Proxy-Authorization header (the Base64 text
// after the scheme); empty when there is none.
std::string ProxyBasicCredential(const TProxyRequest& request);

// The head the target gets for a request in absolute form: the request
// line in origin form, the headers without the hop-by-hop ones (those RFC
// 9110 §7.6.1 names, the ones Connection lists, Proxy-Authorization and
// Proxy-Connection; the framing headers stay, as the body goes on as it
// came), Host set to the target's, and "Connection: close", so that the
// answer ends where the target closes.
std::string OriginRequestHead(const TProxyRequest& request);

// The same head for an HTTP upstream proxy: the request line keeps its
// absolute form, and `credential` (Base64 of the upstream's own
// "user:password"), when not empty, goes in a Proxy-Authorization of its
// own.
std::string UpstreamRequestHead(const TProxyRequest& request, std::string_view credential);

// Whether a body follows the head (Content-Length above 0 or any
// Transfer-Encoding).
bool HasBody(const TProxyRequest& request);
