#include "gateway/proxyrequest.h"

#include <algorithm>
#include <set>

#include "common/ascii.h"
#include "common/numbers.h"
#include "common/text.h"
#include "gateway/gatewaylimits.h"

namespace {

TProxyRequest Refuse(int status) {
  TProxyRequest request;
  request.State = ProxyReadState::Refused;
  request.Status = status;
  return request;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// "host:port" or "[v6]:port"; false for anything else.
bool SplitAuthority(std::string_view text, bool portRequired, std::string& host,
                    std::string& port) {
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = std::string(text.substr(1, close - 1));
    if (host.find(':') == std::string::npos) return false;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) portText = rest.substr(1);
  } else {
    const std::size_t colon = text.find(':');
    host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) portText = text.substr(colon + 1);
    if (host.empty()) return false;
    for (const char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || c == '@' || c == '/' || c == '[' || c == ']') return false;
    }
  }
  if (portText.empty()) {
    if (portRequired) return false;
    port = "80";
    return true;
  }
  const auto number = ReadDigits(portText, 65535);
  if (!number || *number == 0) return false;
  port = std::to_string(*number);
  return true;
}

bool ReadTarget(TProxyRequest& request, std::string_view target) {
  if (request.Tunnel()) return SplitAuthority(target, true, request.Host, request.Port);
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() ||
      !EqualsNoCaseAscii(target.substr(0, kScheme.size()), kScheme))
    return false;
  target.remove_prefix(kScheme.size());
  const std::size_t end = target.find_first_of("/?#");
  const std::string_view authority = target.substr(0, end);
  // Credentials in the address are no part of a request to forward.
  if (authority.find('@') != std::string_view::npos) return false;
  if (!SplitAuthority(authority, false, request.Host, request.Port)) return false;
  std::string_view path = end == std::string_view::npos ? "" : target.substr(end);
  path = path.substr(0, path.find('#'));
  request.Path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return true;
}

}  // namespace

TProxyRequest ReadProxyRequest(std::string_view bytes) {
  std::size_t headEnd = std::string_view::npos;
  std::size_t pos = 0;
  std::vector<std::string_view> lines;
  while (pos < bytes.size() && pos <= kGatewayHeadCap) {
    const std::size_t eol = bytes.find('\n', pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = bytes.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (line.empty()) {
      // Empty lines before the request line are passed over.
      if (lines.empty()) continue;
      headEnd = pos;
      break;
    }
    if (lines.size() > kGatewayMaxHeaders) return Refuse(431);
    lines.push_back(line);
  }
  if (headEnd == std::string_view::npos) {
    if (bytes.size() > kGatewayHeadCap) return Refuse(431);
    // A request line begins with a method: a byte that cannot begin one
    // (a SOCKS greeting, TLS) is refused before any more is read.
    const std::size_t first = bytes.find_first_not_of("\r\n");
    if (first != std::string_view::npos && !IsTokenChar(bytes[first])) return Refuse(400);
    return {};
  }
  if (headEnd > kGatewayHeadCap) return Refuse(431);

  TProxyRequest request;
  const std::string_view start = lines.front();
  const std::size_t sp1 = start.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos)
    return Refuse(400);
  request.Method = std::string(start.substr(0, sp1));
  request.Version = std::string(start.substr(sp2 + 1));
  if (!IsToken(request.Method) || (request.Version != "HTTP/1.1" && request.Version != "HTTP/1.0"))
    return Refuse(400);
  if (!ReadTarget(request, start.substr(sp1 + 1, sp2 - sp1 - 1))) return Refuse(400);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Refuse(400);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return Refuse(400);
    }
    request.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  request.State = ProxyReadState::Done;
  request.Consumed = headEnd;
  return request;
}

std::string ProxyBasicCredential(const TProxyRequest& request) {
  for (const auto& [name, value] : request.Headers) {
    if (!EqualsNoCaseAscii(name, "Proxy-Authorization")) continue;
    const std::string_view text = value;
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || !EqualsNoCaseAscii(text.substr(0, space), "Basic"))
      return {};
    return std::string(TrimBlanks(text.substr(space + 1)));
  }
  return {};
}

namespace {

std::string ForwardHead(const TProxyRequest& request, bool absolute, std::string_view credential) {
  std::set<std::string> drop = {"connection", "proxy-connection",    "keep-alive", "te",
                                "upgrade",    "proxy-authorization", "host"};
  for (const auto& [name, value] : request.Headers) {
    if (!EqualsNoCaseAscii(name, "Connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string option = LowerAsciiText(TrimBlanks(rest.substr(0, comma)));
      // The body's framing goes on as it came, whatever Connection says.
      if (option != "content-length" && option != "transfer-encoding") drop.insert(option);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  const bool v6 = request.Host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + request.Host + "]" : request.Host;
  if (request.Port != "80") host += ":" + request.Port;
  const std::string target = absolute ? "http://" + host + request.Path : request.Path;
  std::string head = request.Method + " " + target + " " + request.Version + "\r\n";
  head += "Host: " + host + "\r\n";
  if (!credential.empty()) head += "Proxy-Authorization: Basic " + std::string(credential) + "\r\n";
  for (const auto& [name, value] : request.Headers) {
    if (drop.count(LowerAsciiText(name)) != 0) continue;
    head += name + ": " + value + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

std::string OriginRequestHead(const TProxyRequest& request) {
  return ForwardHead(request, false, {});
}

std::string UpstreamRequestHead(const TProxyRequest& request, std::string_view credential) {
  return ForwardHead(request, true, credential);
}

bool HasBody(const TProxyRequest& request) {
  for (const auto& [name, value] : request.Headers) {
    if (EqualsNoCaseAscii(name, "Transfer-Encoding")) return true;
    if (EqualsNoCaseAscii(name, "Content-Length") && value != "0") return true;
  }
  return false;
}
