/*
 * Turns a request's settings into the text sent ahead of its body. BuildRequestLines lays out the
 * request line, the header lines and a closing empty line, and JoinRequestHead then puts a CR LF
 * after each. RequestTarget shapes the address for a direct or a proxied request.
 */
#include "net/http/httprequest.h"

#include <string>

#include "common/ascii.h"
#include "net/socket/base64.h"

namespace {

// Both the proxy-mode target and the Host line take the host from here; without the brackets an
// IPv6 address's colons would run into the port's.
std::string HostText(const TRequestHeadInput& in) {
  return in.HostIsIPv6 ? "[" + in.Url.Host + "]" : in.Url.Host;
}

}  // namespace

std::string RequestTarget(const TRequestHeadInput& in) {
  if (in.ProxyMode) {
    // The absolute form always carries the port, "80" included, and keeps
    // the scheme's letter case as written.
    return in.Url.Scheme + "://" + HostText(in) + ":" + in.Url.Port + in.Url.Target;
  }
  return in.Url.Target == "/*" ? std::string("*") : in.Url.Target;
}

std::vector<std::string> BuildRequestLines(const TRequestHeadInput& in) {
  std::vector<std::string> lines;
  std::string requestLine = UpperAsciiText(in.Method) + " " + RequestTarget(in);
  if (in.Protocol != "0.9") requestLine += " HTTP/" + in.Protocol;
  lines.push_back(std::move(requestLine));

  std::string host = "Host: " + HostText(in);
  // The port is compared as text whatever the scheme, so 443 is written out even for https.
  if (in.AddPortNumberToHost && in.Url.Port != "80") host += ":" + in.Url.Port;
  lines.push_back(std::move(host));

  if (in.ProxyMode && !in.ProxyUser.empty()) {
    lines.push_back("Proxy-Authorization: Basic " +
                    Base64Encode(in.ProxyUser + ":" + in.ProxyPass));
  }
  if (!in.User.empty()) {
    lines.push_back("Authorization: Basic " + Base64Encode(in.User + ":" + in.Password));
  }
  if (in.KeepAlive) lines.push_back("Keep-Alive: " + std::to_string(in.KeepAliveTimeout));

  const std::string connection = in.KeepAlive ? "Connection: keep-alive" : "Connection: close";
  lines.push_back(in.ProxyMode ? "Proxy-" + connection : connection);

  std::string cookies;
  for (const std::string& cookie : in.Cookies) {
    if (!cookies.empty()) cookies += "; ";
    cookies += cookie;
  }
  if (!cookies.empty()) lines.push_back("Cookie: " + cookies);

  // 0 and 0 mean no range. 0 and 499 give "bytes=0-499"; 500 and 0 give "bytes=500-", since an end
  // below the start is dropped.
  if (in.RangeStart > 0 || in.RangeEnd > 0) {
    std::string range = "Range: bytes=" + std::to_string(in.RangeStart) + "-";
    if (in.RangeStart <= in.RangeEnd) range += std::to_string(in.RangeEnd);
    lines.push_back(std::move(range));
  }
  if (!in.UserAgent.empty()) lines.push_back("User-Agent: " + in.UserAgent);
  if (in.BodySize > 0 && !in.MimeType.empty()) lines.push_back("Content-Type: " + in.MimeType);
  if (in.BodySize > 0)
    lines.push_back("Content-Length: " + std::to_string(static_cast<std::int64_t>(in.BodySize)));
  if (in.ExpectContinue) lines.push_back("Expect: 100-continue");

  lines.insert(lines.end(), in.ExtraLines.begin(), in.ExtraLines.end());
  // The extra lines may already close with an empty line; a second one would reach the server as
  // the start of the body.
  if (lines.back() != "") lines.emplace_back();
  return lines;
}

std::string JoinRequestHead(const std::vector<std::string>& lines, bool http09) {
  std::string head;
  if (http09) {
    if (!lines.empty()) head = lines.front() + "\r\n";
    return head;
  }
  for (const std::string& line : lines) {
    head += line;
    head += "\r\n";
  }
  return head;
}
