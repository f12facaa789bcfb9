#include "net/http/textutil.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/ascii.h"
#include "common/text.h"

std::string UrlWithoutCredentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t hostFrom = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t slash = url.find('/', hostFrom);
  const std::string_view authority = url.substr(
      hostFrom, slash == std::string_view::npos ? std::string_view::npos : slash - hostFrom);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, hostFrom)) + std::string(url.substr(hostFrom + at + 1));
}

namespace {

// The "user:password@" before the host, taken off `rest`. Credentials only
// when the "@" stands before the path: in h/a@b it belongs to the path.
void TakeCredentials(std::string& rest, TUrlParts& parts) {
  const auto at = rest.find('@');
  const auto slash = rest.find('/');
  if (at == std::string::npos || (slash != std::string::npos && at > slash)) return;
  const std::string credentials = TextBefore(rest, "@");
  rest = TextAfter(rest, "@");
  if (TextContains(credentials, ":")) {
    parts.User = TextBefore(credentials, ":");
    parts.Password = TextAfter(credentials, ":");
  } else {
    parts.User = credentials;
  }
}

// The host, bracketed for IPv6, and the port when the authority names one.
void SplitAuthority(const std::string& authority, TUrlParts& parts) {
  if (TextStartsWith(authority, "[")) {
    parts.Host = TextBefore(authority, "]").substr(1);
    const std::string afterBracket = TextAfter(authority, "]");
    // Without a "]" TextAfter gives back the whole authority, which starts
    // with "[" and so never carries a port here.
    if (TextStartsWith(afterBracket, ":")) parts.Port = afterBracket.substr(1);
  } else if (TextContains(authority, ":")) {
    parts.Host = TextBefore(authority, ":");
    parts.Port = TextAfter(authority, ":");
  } else {
    parts.Host = authority;
  }
}

}  // namespace

TUrlParts SplitUrl(std::string_view url) {
  TUrlParts parts;
  std::string rest;
  if (TextContains(url, "://")) {
    parts.Scheme = TextBefore(url, "://");
    rest = TextAfter(url, "://");
  } else {
    rest = std::string(url);
  }

  const std::string upperScheme = UpperAsciiText(parts.Scheme);
  if (upperScheme == "HTTPS") {
    parts.Port = "443";
  } else if (upperScheme == "FTP") {
    parts.Port = "21";
  }

  TakeCredentials(rest, parts);
  std::string authority;
  std::string pathText;
  if (TextContains(rest, "/")) {
    authority = TextBefore(rest, "/");
    pathText = TextAfter(rest, "/");
  } else {
    authority = rest;
  }
  SplitAuthority(authority, parts);

  parts.Target = "/" + pathText;
  if (TextContains(pathText, "?")) {
    parts.Path = "/" + TextBefore(pathText, "?");
    parts.Parameters = TextAfter(pathText, "?");
  } else {
    parts.Path = "/" + pathText;
  }

  if (parts.Host.empty()) parts.Host = "localhost";
  return parts;
}

namespace {

// Whether `next` continues the header line before it: it begins, once tabs
// count as spaces, with a space, a double quote, a colon or an equals sign.
bool ContinuesHeaderLine(std::string_view next) {
  if (next.empty()) return false;
  const char first = next.front() == '\t' ? ' ' : next.front();
  return first == ' ' || first == '"' || first == ':' || first == '=';
}

// Joins a continuation to its line: one space, then the continuation with
// its tabs as spaces and without the blanks around it.
void AppendContinuation(std::string& line, std::string_view next) {
  line += ' ';
  const std::size_t from = line.size();
  line += Trim(next);
  std::replace(line.begin() + static_cast<std::ptrdiff_t>(from), line.end(), '\t', ' ');
}

void TrimRightInPlace(std::string& line) { line.resize(TrimRight(line).size()); }

}  // namespace

namespace {

// Joins to `line` (the line before `index`) the continuation lines that
// follow it, and trims it; `index` ends on the next line of its own.
void FinishUnfolding(std::string& line, const std::vector<std::string>& lines, std::size_t& index) {
  if (!line.empty()) {
    while (index + 1 < lines.size() && ContinuesHeaderLine(lines[index])) {
      AppendContinuation(line, lines[index]);
      ++index;
    }
  }
  TrimRightInPlace(line);
}

}  // namespace

std::string UnfoldHeaderLine(const std::vector<std::string>& lines, std::size_t& index) {
  if (index >= lines.size()) return std::string();
  std::string line = lines[index];
  ++index;
  FinishUnfolding(line, lines, index);
  return line;
}

void UnfoldHeaderLines(std::vector<std::string>& lines, std::size_t first) {
  std::size_t out = first;
  std::size_t index = first;
  while (index < lines.size()) {
    std::string line = std::move(lines[index]);
    ++index;
    FinishUnfolding(line, lines, index);
    lines[out++] = std::move(line);
  }
  lines.resize(out);
}

std::string ReadBytesFromStream(TByteStream& stream, std::size_t n) {
  const std::string_view rest = stream.Remaining();
  const std::size_t count = std::min(n, rest.size());
  std::string out(rest.substr(0, count));
  stream.SetPosition(stream.Position() + count);
  return out;
}

void WriteBytesToStream(TByteStream& stream, std::string_view bytes) {
  std::string& data = stream.Bytes();
  const std::size_t position = stream.Position();
  if (position > data.size()) data.resize(position, '\0');
  const std::size_t overlap = std::min(bytes.size(), data.size() - position);
  data.replace(position, overlap, bytes.data(), bytes.size());
  stream.SetPosition(position + bytes.size());
}
