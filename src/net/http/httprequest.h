#pragma once
// Builds the request head from the client's settings; pure, so the exact
// bytes on the wire can be checked without a connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/http/textutil.h"

struct TRequestHeadInput {
  std::string Method;
  TUrlParts Url;
  bool HostIsIPv6 = false;  // the host is written in brackets
  std::string Protocol = "1.0";
  bool ProxyMode = false;
  std::string ProxyUser;
  std::string ProxyPass;
  std::string User;  // from the address, or the client's UserName
  std::string Password;
  bool KeepAlive = true;
  std::int32_t KeepAliveTimeout = 300;
  std::vector<std::string> Cookies;
  std::int32_t RangeStart = 0;
  std::int32_t RangeEnd = 0;
  std::string UserAgent;
  std::string MimeType;
  std::size_t BodySize = 0;
  bool ExpectContinue = false;
  bool AddPortNumberToHost = true;
  std::vector<std::string> ExtraLines;  // the caller's own header lines
};

// The request target: the path with its query ("/*" alone becomes "*"), or
// in proxy mode the absolute form scheme://host:port/path.
std::string RequestTarget(const TRequestHeadInput& in);

// The head as a list of lines, without line ends; it ends with one empty line.
std::vector<std::string> BuildRequestLines(const TRequestHeadInput& in);

// The head as bytes. HTTP/0.9 sends the request line alone.
std::string JoinRequestHead(const std::vector<std::string>& lines, bool http09);
