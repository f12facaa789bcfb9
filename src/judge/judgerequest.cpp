#include "judge/judgerequest.h"

#include <algorithm>
#include <cstdio>

#include "common/ascii.h"
#include "common/numbers.h"
#include "common/text.h"
#include "net/http/judgecheck.h"
#include "net/netlimits.h"

namespace {

// ---- reading the head ----------------------------------------------------------

constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;
constexpr int kUriTooLong = 414;
constexpr int kHeadersTooLarge = 431;

// RFC 9110 5.6.2: the characters of a token (method, header name).
bool IsTokenChar(char c) {
  if (IsAsciiAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// RFC 9110 5.5: a field value holds visible characters, blanks and
// obs-text. A NUL, CR or other control byte is refused rather than
// echoed: the page is read line by line, and a reader stops at a NUL.
bool IsValueChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimOws(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The next line of the head from `pos`: its text without the break, and
// where the line after it starts. False while no break has come yet.
bool NextLine(std::string_view bytes, std::size_t pos, std::string_view& line, std::size_t& next) {
  const std::size_t lf = bytes.find('\n', pos);
  if (lf == std::string_view::npos) return false;
  line = bytes.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  next = lf + 1;
  return true;
}

// The length of the line that starts at `pos` and has not ended yet. A
// CR at its end is the first half of its break: a line of the longest
// length whose CR and LF come in two packets is not too long.
std::size_t UnendedLength(std::string_view bytes, std::size_t pos) {
  std::size_t length = bytes.size() - pos;
  if (length > 0 && bytes.back() == '\r') --length;
  return length;
}

JudgeRead Refuse(int status) {
  JudgeRead read;
  read.State = JudgeReadState::Refused;
  read.Status = status;
  return read;
}

// "GET /path HTTP/1.1": single spaces, a token, a target of visible
// characters, a version of HTTP/1.
bool SplitRequestLine(std::string_view line, JudgeRequest& request) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || target.empty()) return false;
  if (!std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
    return false;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  request.Method = std::string(method);
  request.Target = std::string(target);
  request.Version = std::string(version);
  return true;
}

// The path of a target: origin form ("/json?x"), or absolute form
// ("http://judge.example/json?x", RFC 9112 3.2.2, which a server must take
// as well), without its query.
std::string_view PathOf(std::string_view target) {
  if (target.front() != '/') {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::size_t slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    target.remove_prefix(slash);
  }
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

// Whether the query names zcheck at all: a zcheck that JudgeCheckTokenOf
// does not take as a token is a request the judge cannot answer truly.
bool NamesCheckParam(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == kJudgeCheckParam) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

// Whether a Connection value lists `option` (RFC 9110 7.6.1).
bool ListsOption(std::string_view value, std::string_view option) {
  while (true) {
    const std::size_t comma = value.find(',');
    if (EqualsNoCaseAscii(TrimOws(value.substr(0, comma)), option)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// What the header lines decide: a body (refused: a judge reads none, and a
// connection whose body was not read cannot carry another request), the
// Host rule of RFC 9112 3.2, and whether the connection stays open.
bool ReadHeaderRules(JudgeRequest& request) {
  int hosts = 0;
  bool close = false;
  bool keepAlive = false;
  for (const auto& [name, value] : request.Headers) {
    if (EqualsNoCaseAscii(name, "Host")) {
      ++hosts;
    } else if (EqualsNoCaseAscii(name, "Transfer-Encoding")) {
      return false;
    } else if (EqualsNoCaseAscii(name, "Content-Length")) {
      const auto length = ReadDigits(value);
      if (!length || *length != 0) return false;
    } else if (EqualsNoCaseAscii(name, "Connection")) {
      close = close || ListsOption(value, "close");
      keepAlive = keepAlive || ListsOption(value, "keep-alive");
    }
  }
  const bool http11 = request.Version == "HTTP/1.1";
  if (hosts > 1 || (http11 && hosts == 0)) return false;
  request.KeepAlive = !close && (http11 || keepAlive);
  return true;
}

// The request line and header lines are all there: what they ask for.
JudgeRead Judge(JudgeRequest request, std::size_t consumed) {
  // The method first: a POST is told that no method but GET is served,
  // not that its body is refused.
  if (request.Method != "GET" && request.Method != "HEAD") return Refuse(kMethodNotAllowed);
  if (!ReadHeaderRules(request)) return Refuse(kBadRequest);
  const std::string_view path = PathOf(request.Target);
  if (path == "/") {
    request.Format = JudgeFormat::Text;
  } else if (path == "/json") {
    request.Format = JudgeFormat::Json;
  } else {
    return Refuse(kNotFound);
  }
  request.CheckToken = std::string(JudgeCheckTokenOf(request.Target));
  if (request.CheckToken.empty() && NamesCheckParam(request.Target)) return Refuse(kBadRequest);
  JudgeRead read;
  read.State = JudgeReadState::Complete;
  read.Request = std::move(request);
  read.Consumed = consumed;
  return read;
}

// ---- writing the page ----------------------------------------------------------

// Header text is the client's bytes; both pages are UTF-8, so every byte
// stands for its Latin-1 character (a byte above 0x7F is never sent on
// as it came, which would make the page invalid UTF-8 or change its
// meaning).
void AppendHtmlText(std::string& out, std::string_view bytes) {
  for (const char c : Latin1ToUtf8(bytes)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
}

// RFC 8259 7: a quote, a backslash and the control characters escaped.
void AppendJsonString(std::string& out, std::string_view bytes) {
  out.push_back('"');
  for (const char c : Latin1ToUtf8(bytes)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// HTTP_<NAME>: upper case, and every character a variable name cannot
// hold ("-", and the rarer token characters such as "." or "~") as "_",
// the way CGI names a header; a reader takes "_" back as "-".
std::string VariableName(std::string_view header) {
  std::string name = "HTTP_";
  for (const char c : header) name.push_back(IsAsciiAlnum(c) ? UpperAscii(c) : '_');
  return name;
}

std::string TextPage(const JudgeRequest& request, std::string_view remoteAddr) {
  std::string page = "<html><head><title>Zentrelix judge</title></head><body><pre>\n";
  page += "REMOTE_ADDR = ";
  AppendHtmlText(page, remoteAddr);
  page += '\n';
  for (const auto& [name, value] : request.Headers) {
    page += VariableName(name);
    page += " = ";
    AppendHtmlText(page, value);
    page += '\n';
  }
  if (!request.CheckToken.empty()) {
    page += "ZENTRELIX_CHECK = ";
    page += JudgeCheckBytes(request.CheckToken);
    page += '\n';
  }
  page += "</pre></body></html>\n";
  return page;
}

// A JSON object with one member per header name: a name that comes again
// has its values joined with ", " in the member of its first line (RFC
// 9110 5.3 reads repeated lines as one list), so no value is lost and no
// member name repeats.
std::string JsonPage(const JudgeRequest& request, std::string_view remoteAddr) {
  std::vector<std::pair<std::string_view, std::string>> members;
  for (const auto& header : request.Headers) {
    const auto same = std::find_if(members.begin(), members.end(), [&](const auto& member) {
      return EqualsNoCaseAscii(member.first, header.first);
    });
    if (same == members.end()) {
      members.emplace_back(header.first, header.second);
    } else {
      same->second += ", ";
      same->second += header.second;
    }
  }
  std::string page = "{\"origin\": ";
  AppendJsonString(page, remoteAddr);
  page += ", \"headers\": {";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) page += ", ";
    first = false;
    AppendJsonString(page, name);
    page += ": ";
    AppendJsonString(page, value);
  }
  page += '}';
  if (!request.CheckToken.empty()) {
    page += ", \"check\": ";
    AppendJsonString(page, JudgeCheckBytes(request.CheckToken));
  }
  page += "}\n";
  return page;
}

std::string_view ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case kBadRequest:
      return "Bad Request";
    case kNotFound:
      return "Not Found";
    case kMethodNotAllowed:
      return "Method Not Allowed";
    case kUriTooLong:
      return "URI Too Long";
    case kHeadersTooLarge:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

}  // namespace

JudgeRead ReadJudgeRequest(std::string_view bytes) {
  // Empty lines before the request line are passed over (RFC 9112 2.2);
  // they count toward the head's size.
  std::size_t pos = 0;
  while (pos < bytes.size() && (bytes[pos] == '\r' || bytes[pos] == '\n')) ++pos;
  if (pos > kJudgeMaxHeadSize) return Refuse(kBadRequest);

  JudgeRequest request;
  std::string_view line;
  std::size_t next = 0;
  if (!NextLine(bytes, pos, line, next)) {
    if (UnendedLength(bytes, pos) > kJudgeMaxLineLength) return Refuse(kUriTooLong);
    return JudgeRead{};
  }
  if (line.size() > kJudgeMaxLineLength) return Refuse(kUriTooLong);
  if (!SplitRequestLine(line, request)) return Refuse(kBadRequest);
  pos = next;

  while (true) {
    if (!NextLine(bytes, pos, line, next)) {
      if (UnendedLength(bytes, pos) > kJudgeMaxLineLength || bytes.size() > kJudgeMaxHeadSize)
        return Refuse(kHeadersTooLarge);
      return JudgeRead{};
    }
    if (line.size() > kJudgeMaxLineLength || next > kJudgeMaxHeadSize)
      return Refuse(kHeadersTooLarge);
    pos = next;
    if (line.empty()) break;
    if (request.Headers.size() == kJudgeMaxHeaderCount) return Refuse(kHeadersTooLarge);
    // A folded line (RFC 9112 5.2) and a blank before the colon (5.1)
    // are refused: proxies disagree on what they mean.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Refuse(kBadRequest);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimOws(line.substr(colon + 1));
    if (!IsToken(name)) return Refuse(kBadRequest);
    if (!std::all_of(value.begin(), value.end(), IsValueChar)) return Refuse(kBadRequest);
    request.Headers.emplace_back(name, value);
  }
  return Judge(std::move(request), pos);
}

JudgeRead TJudgeRequestReader::Read() {
  bool decide = FFresh;
  FFresh = false;
  const std::string_view fresh = std::string_view(FPending).substr(FScanned);
  const std::size_t lf = fresh.rfind('\n');
  if (lf != std::string_view::npos) {
    decide = true;
    FLineStart = FScanned + lf + 1;
  }
  FScanned = FPending.size();
  // Unended, a request refuses itself only once its line or the whole
  // head has passed its cap.
  if (FPending.size() > kJudgeMaxHeadSize || FPending.size() - FLineStart > kJudgeMaxLineLength)
    decide = true;
  if (!decide) return JudgeRead{};
  return ReadJudgeRequest(FPending);
}

void TJudgeRequestReader::Consume(std::size_t count) {
  FPending.erase(0, count);
  FScanned = 0;
  FLineStart = 0;
  FFresh = true;
}

std::string JudgePageBody(const JudgeRequest& request, std::string_view remoteAddr) {
  return request.Format == JudgeFormat::Json ? JsonPage(request, remoteAddr)
                                             : TextPage(request, remoteAddr);
}

std::string HttpDate(std::time_t when) {
  // RFC 9110 5.6.7: English names whatever the locale, always GMT.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (gmtime_r(&when, &tm) == nullptr) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::string JudgeAnswer(const JudgeRequest& request, std::string_view remoteAddr,
                        std::string_view date) {
  const std::string body = JudgePageBody(request, remoteAddr);
  // The status line names the version this server speaks (RFC 9110
  // 2.5), whatever the client's.
  std::string answer = "HTTP/1.1 200 OK\r\n";
  answer += request.Format == JudgeFormat::Json ? "Content-Type: application/json\r\n"
                                                : "Content-Type: text/html; charset=utf-8\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!date.empty()) answer += "Date: " + std::string(date) + "\r\n";
  // The answer is for this request alone: a cache that kept it would
  // hand one client's echo to another.
  answer += "Cache-Control: no-store\r\n";
  if (!request.CheckToken.empty()) {
    answer += std::string(kJudgeCheckHeader) + ": " + JudgeCheckHeaderValue(body) + "\r\n";
  }
  if (!request.KeepAlive) {
    answer += "Connection: close\r\n";
  } else if (request.Version == "HTTP/1.0") {
    answer += "Connection: keep-alive\r\n";
  }
  answer += "\r\n";
  if (request.Method != "HEAD") answer += body;
  return answer;
}

std::string JudgeRefusalAnswer(int status, std::string_view date) {
  const std::string body = std::to_string(status) + " " + std::string(ReasonOf(status)) + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonOf(status));
  answer += "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!date.empty()) answer += "Date: " + std::string(date) + "\r\n";
  if (status == kMethodNotAllowed) answer += "Allow: GET, HEAD\r\n";
  answer += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}
