#pragma once
// Pure text work of the HTTP CONNECT tunnel: the request lines a client sends
// to an HTTP proxy and the reading of the proxy's answer. No I/O here; the
// socket's tunnel road sends and reads these lines.
//
// Request, each line ended by CR LF, the whole of it sent in one write (in
// pieces, the lines after the first would wait for the proxy's
// acknowledgement of the first on a link that delays it):
//   CONNECT host:port HTTP/1.0
//   Proxy-Authorization: Basic base64(user ":" password)   (only with a user)
//   (empty line)
// Answer, read line by line up to the first empty line (LF alone or CR LF):
//   HTTP/1.x 200 Connection established
//   ...header lines, ignored...
//   (empty line)
// The body of the answer, if any, is never read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How long an answer may grow: net/netlimits.h.

// The host as written into the CONNECT line: an IPv6 literal goes in square
// brackets so that its colons are not read as the port separator.
std::string TunnelHostText(std::string_view host, bool isIPv6Literal);

// Whether the host may be written into the request line: a CR, LF or null
// would end the line early and let the rest be read as headers of our own.
bool IsSafeTunnelHost(std::string_view host);

// "CONNECT " host ":" port " HTTP/1.0" CR LF.
std::string BuildTunnelConnectLine(std::string_view host, std::string_view port);

// "Proxy-Authorization: Basic " + Base64 of user ":" password, then CR LF.
// The password may be empty; the colon is sent all the same.
std::string BuildTunnelAuthorizationLine(std::string_view user, std::string_view password);

// The whole request: the CONNECT line, the authorization line when `user`
// is not empty, and the empty line.
std::string BuildTunnelRequest(std::string_view host, std::string_view port, std::string_view user,
                               std::string_view password);

// The verdict a line of the answer gives, the line taken without its LF (a
// CR before the LF stays on it): for a line that starts with "HTTP/" and is
// longer than 11 characters, whether its 10th character is "2" (the first
// digit of the status code in "HTTP/1.x NNN"); nullopt for any other line,
// which leaves the verdict as it was.
std::optional<bool> TunnelStatusVerdict(std::string_view line);
// The status code of such a line ("HTTP/1.1 407 ..." gives 407); nullopt for
// a line that gives no verdict or whose three places hold no digits.
std::optional<int> TunnelStatusCode(std::string_view line);

// Whether the line ends the answer's header: empty or a single CR.
bool IsTunnelHeaderEnd(std::string_view line);
