// What each role says on the wire. The good proxies follow RFC 1928/1929,
// the SOCKS4/4a papers and RFC 9110/9112; the bad ones break exactly one rule.
#include "lab/labserver.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace zentrelix::lab {
namespace {

// Makes the byte unsigned, so values from 0x80 up compare as 128 to 255. The caller must have
// checked that index i exists.
std::uint8_t Byte(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Builds a message from numbers, which may include zero bytes that a C string literal would end
// at.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The address a connection comes from, as text.
std::string PeerAddress(int fd) {
  // Large enough for either address family, which is known only after the call.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw =
      addr.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&addr)->sin_addr);
  if (inet_ntop(addr.ss_family, raw, text, sizeof text) == nullptr) return "";
  return text;
}

// Escapes in one pass over the input, so the ampersands it adds are not escaped again. Quotes stay
// as they are, which is enough for text between tags but not for attribute values.
std::string HtmlEscaped(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '&')
      out += "&amp;";
    else if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else
      out += ch;
  }
  return out;
}

std::string JsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      // The escape is six characters plus the terminator.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(ch));
      out += escape;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Local address of the upstream connection, as SOCKS replies announce it.
void UpstreamLocal(int fd, sockaddr_storage& addr) {
  socklen_t len = sizeof addr;
  // Zeroed first so that a failed getsockname leaves family 0 and an all-zero address.
  // AnswerConnected then still builds a reply of full length, announcing address and port zero.
  std::memset(&addr, 0, sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
}

// These fixed answers carry Content-Length 0 and announce the close, so a client knows at once
// that no body follows.
const char* kBadGateway =
    "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* kForbidden = "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* kBadRequest =
    "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* kAuthRequired =
    "HTTP/1.0 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"zentrelix-lab\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n";

}  // namespace

// The marker goes in unescaped, so a search of the page for the configured text finds it.
std::string LabServer::SitePage() const {
  return "<html><head><title>Zentrelix lab</title></head><body><p>" + FSettings.marker +
         "</p></body></html>\n";
}

// Runs the handler of the current phase over the bytes collected in c.in. A handler that lacks a
// complete message returns without touching the buffer and is called again from its start when
// more has come. A negative c.fd means that the connection was closed on the way, so it is checked
// after each handler.
void LabServer::Process(Conn& c) {
  // A handler that moves to the next phase may leave bytes of that phase
  // in the buffer; the loop is bounded by the number of phases.
  for (int round = 0; round < 6 && c.fd >= 0; ++round) {
    // Progress shows as a new phase or a shorter buffer, and both are needed: ProcessDetect
    // changes the phase without consuming a byte, while ProcessSite consumes requests and can stay
    // in its phase.
    Phase before = c.phase;
    std::size_t size = c.in.size();
    switch (c.phase) {
      case Phase::SiteRequest:
        ProcessSite(c);
        break;
      case Phase::JudgeRequest:
        ProcessJudge(c);
        break;
      case Phase::Socks5Greeting:
        ProcessSocks5Greeting(c);
        break;
      case Phase::Socks5Auth:
        ProcessSocks5Auth(c);
        break;
      case Phase::Socks5Request:
        ProcessSocks5Request(c);
        break;
      case Phase::Socks4Request:
        ProcessSocks4(c);
        break;
      case Phase::HttpRequest:
        ProcessHttpProxy(c);
        break;
      case Phase::SlowDetect:
        ProcessDetect(c);
        break;
      case Phase::BadshakeDetect:
        ProcessBadshake(c);
        break;
      default:
        return;  // waiting for an upstream, relaying or draining
    }
    // Neither changed, so the handler waits for more input and another round would do the same.
    if (c.fd < 0 || (c.phase == before && c.in.size() == size)) break;
  }
  if (c.fd < 0) return;
  // A peer that stopped sending in the middle of a head gets no answer.
  bool waitingForHead = c.phase == Phase::SiteRequest || c.phase == Phase::JudgeRequest ||
                        c.phase == Phase::Socks5Greeting || c.phase == Phase::Socks5Auth ||
                        c.phase == Phase::Socks5Request || c.phase == Phase::Socks4Request ||
                        c.phase == Phase::HttpRequest || c.phase == Phase::SlowDetect ||
                        c.phase == Phase::BadshakeDetect;
  if (waitingForHead && c.readEof) FinishAfterFlush(c);
  // Tested after the handlers, so messages they have already taken out of the buffer do not count
  // towards the limit.
  if (waitingForHead && c.in.size() > kMaxHeadBytes) Close(c);
}

// ---------------------------------------------------------------------------
// The test web site: HTTP/1.0 and 1.1 with keep-alive and pipelining.
//   path == sitePath  200, page with the marker, Content-Length
//   /chunked          200, same page in two chunks (close-delimited for 1.0)
//   /close            200, no length, the body ends with the connection
//   anything else     404
void LabServer::ProcessSite(Conn& c) {
  // Answers pipelined requests in the order they came. The condition is checked again after each
  // answer because a handled request can close the connection or change its phase.
  for (int request = 0; request < 64 && c.fd >= 0 && c.phase == Phase::SiteRequest; ++request) {
    std::size_t end = FindHeadEnd(c.in);
    // The bytes stay in the buffer, and the head is searched again from the start on the next
    // call.
    if (end == std::string::npos) return;
    RequestHead head;
    if (!ParseRequestHead(std::string_view(c.in).substr(0, end), head)) {
      SendLast(c, kBadRequest);
      return;
    }
    std::size_t bodyLen = 0;
    if (auto cl = head.Field("Content-Length")) {
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), bodyLen);
      // The body waits in c.in, where Process closes a connection that holds more than
      // kMaxHeadBytes, so a longer body could not be received anyway.
      if (ec != std::errc{} || bodyLen > kMaxHeadBytes) {
        SendLast(c, kBadRequest);
        return;
      }
    }
    // Nothing is consumed until the whole body is there; the head is then parsed once more.
    if (c.in.size() < end + bodyLen) return;
    // The body is dropped unread. It has to go with the head, or its bytes would be parsed as the
    // next request.
    c.in.erase(0, end + bodyLen);

    std::string path = head.target;
    // An absolute URL is reduced to its path, so a request in proxy form reaches the same pages.
    if (path.rfind("http://", 0) == 0 || path.rfind("HTTP://", 0) == 0) {
      std::string authority;
      SplitAbsoluteUrl(head.target, authority, path);
    }
    // The query plays no part in choosing the page; without one, find returns npos and the path
    // stays whole.
    path = path.substr(0, path.find('?'));
    bool http11 = head.version == "HTTP/1.1";
    // HTTP/1.1 keeps the connection unless told to close, and other versions close it unless asked
    // to keep it.
    bool keepAlive = http11 ? !head.FieldContains("Connection", "close")
                            : head.FieldContains("Connection", "keep-alive");
    // HEAD gets the same header fields as GET, including the length of the page it does not
    // receive.
    bool withBody = head.method != "HEAD";
    std::string page = SitePage();
    std::string reply;
    // Compared first, so a sitePath set to "/chunked" or "/close" gets the plain form with a
    // length.
    if (path == FSettings.sitePath) {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
              std::to_string(page.size()) + "\r\n";
    } else if (path == "/chunked" && http11) {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n";
      // The second chunk takes the remainder, so odd sizes lose nothing: 101 bytes become chunks
      // of 50 and 51, announced as 32 and 33 in hex.
      std::size_t half = page.size() / 2;
      auto hex = [](std::size_t n) {
        // Two hex digits per byte hold the largest size_t, so the conversion cannot run out of
        // room.
        char buf[2 * sizeof n];
        auto [last, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
        (void)ec;
        return std::string(buf, last);
      };
      page = hex(half) + "\r\n" + page.substr(0, half) + "\r\n" + hex(page.size() - half) + "\r\n" +
             page.substr(half) + "\r\n0\r\n\r\n";
    } else if (path == "/close" || path == "/chunked") {
      reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
      // With no length given, the close is the one sign that the body is complete, so a wish for
      // keep-alive is overruled.
      keepAlive = false;
    } else {
      page = "not found\n";
      reply = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(page.size()) + "\r\n";
    }
    reply += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (withBody) reply += page;
    Send(c, reply);
    if (!keepAlive) {
      FinishAfterFlush(c);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// The judge: a page that echoes the request it got, as the public judges
// do. Every path answers; /json answers as a JSON object, anything else in
// the text form:
//   REMOTE_ADDR = 127.0.0.2           {"origin":"127.0.0.2",
//   HTTP_X_FORWARDED_FOR = 127.0.0.1   "headers":{"X-Forwarded-For":"127.0.0.1",...}}
void LabServer::ProcessJudge(Conn& c) {
  // Follows the same pattern as ProcessSite: wait for a full head, consume it, answer, and go on
  // with the next request while the connection is kept.
  for (int request = 0; request < 64 && c.fd >= 0 && c.phase == Phase::JudgeRequest; ++request) {
    std::size_t end = FindHeadEnd(c.in);
    if (end == std::string::npos) return;
    RequestHead head;
    if (!ParseRequestHead(std::string_view(c.in).substr(0, end), head)) {
      SendLast(c, kBadRequest);
      return;
    }
    c.in.erase(0, end);
    std::string path = head.target;
    if (path.rfind("http://", 0) == 0 || path.rfind("HTTP://", 0) == 0) {
      std::string authority;
      SplitAbsoluteUrl(head.target, authority, path);
    }
    path = path.substr(0, path.find('?'));
    bool http11 = head.version == "HTTP/1.1";
    bool keepAlive = http11 ? !head.FieldContains("Connection", "close")
                            : head.FieldContains("Connection", "keep-alive");
    // This is the address of whoever opened the connection. Behind a proxy it is the proxy's, and
    // the client's own shows up only if a forwarded field names it.
    const std::string remote = PeerAddress(c.fd);
    std::string page;
    std::string type;
    if (path == "/json") {
      type = "application/json";
      // Fields of one name are joined, as HTTP allows.
      std::vector<std::pair<std::string, std::string>> merged;
      // Names are compared without case, and the first spelling and position win: "A: 1" and "a:
      // 2" become one member "A" with "1, 2". Two members of the same name in one object would
      // leave the result to the reader's JSON parser.
      for (const auto& [name, value] : head.fields) {
        auto same = std::find_if(merged.begin(), merged.end(),
                                 [&](const auto& m) { return EqualsNoCase(m.first, name); });
        if (same == merged.end())
          merged.emplace_back(name, value);
        else
          same->second += ", " + value;
      }
      page = "{\"origin\":" + JsonQuoted(remote) + ",\"headers\":{";
      for (std::size_t i = 0; i < merged.size(); ++i) {
        if (i > 0) page += ",";
        page += JsonQuoted(merged[i].first) + ":" + JsonQuoted(merged[i].second);
      }
      page += "}}\n";
    } else {
      type = "text/html";
      page = "<html><head><title>zentrelix-lab judge</title></head><body><pre>\n";
      page += "REMOTE_ADDR = " + HtmlEscaped(remote) + "\n";
      page += "REQUEST_METHOD = " + HtmlEscaped(head.method) + "\n";
      page += "REQUEST_URI = " + HtmlEscaped(head.target) + "\n";
      for (const auto& [name, value] : head.fields) {
        // Names take the CGI form: X-Forwarded-For becomes HTTP_X_FORWARDED_FOR. Here repeated
        // fields are not joined and get a line each. The cast to unsigned char is needed because
        // toupper is undefined for negative values.
        std::string variable = "HTTP_";
        for (char ch : name) {
          variable +=
              ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        page += HtmlEscaped(variable) + " = " + HtmlEscaped(value) + "\n";
      }
      page += "</pre></body></html>\n";
    }
    // The length is taken once the page is complete, since escaping makes the echoed text longer
    // than what was received.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n";
    reply += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (head.method != "HEAD") reply += page;
    Send(c, reply);
    if (!keepAlive) {
      FinishAfterFlush(c);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// SOCKS5 (RFC 1928).
//   greeting  +----+----------+----------+     answer  +----+--------+
//             |VER | NMETHODS | METHODS  |             |VER | METHOD |
//             | 05 |    1     | 1 to 255 |             | 05 |   1    |
//             +----+----------+----------+             +----+--------+
void LabServer::ProcessSocks5Greeting(Conn& c) {
  // The second byte tells how long the greeting is, so two bytes are needed before anything can be
  // decided.
  if (c.in.size() < 2) return;
  // A wrong version ends the connection without a reply, as no SOCKS5 answer would make sense to
  // such a client.
  if (Byte(c.in, 0) != 5) {
    Close(c);
    return;
  }
  std::size_t count = Byte(c.in, 1);
  // A greeting of 05 02 00 02 offers two methods and is complete at four bytes.
  if (c.in.size() < 2 + count) return;
  bool wantsAuth = c.role == Role::Socks5Auth;
  // Each role takes exactly one method: user and password (02) for Socks5Auth, no authentication
  // (00) for the others. An open role therefore refuses a client that offers only 02.
  std::uint8_t wanted = wantsAuth ? 0x02 : 0x00;
  // A count of zero searches nothing and ends in the refusal below.
  bool offered = std::memchr(c.in.data() + 2, wanted, count) != nullptr;
  c.in.erase(0, 2 + count);
  if (!offered) {
    // FF tells the client that none of its methods is acceptable.
    Send(c, Bytes({5, 0xFF}));
    FinishAfterFlush(c);
    return;
  }
  Send(c, Bytes({5, wanted}));
  // Bytes sent right behind the greeting are still in c.in, and Process hands them to the new
  // phase in its next round.
  c.phase = wantsAuth ? Phase::Socks5Auth : Phase::Socks5Request;
}

// RFC 1929:  | 01 | ULEN | UNAME | PLEN | PASSWD |  ->  | 01 | STATUS |
void LabServer::ProcessSocks5Auth(Conn& c) {
  if (c.in.size() < 2) return;
  if (Byte(c.in, 0) != 1) {
    Close(c);
    return;
  }
  std::size_t ulen = Byte(c.in, 1);
  // Three bytes besides the name: version, name length and password length. The last one sits
  // behind the name, so it can be read only from here on. With a name and a password of five bytes
  // each, the password starts at offset 8 and the message has 13 bytes.
  if (c.in.size() < 3 + ulen) return;
  std::size_t plen = Byte(c.in, 2 + ulen);
  if (c.in.size() < 3 + ulen + plen) return;
  std::string user = c.in.substr(2, ulen);
  std::string pass = c.in.substr(3 + ulen, plen);
  c.in.erase(0, 3 + ulen + plen);
  // Any status other than zero means failure, and the connection must end after it.
  if (user != FSettings.authUser || pass != FSettings.authPass) {
    Send(c, Bytes({1, 1}));
    FinishAfterFlush(c);
    return;
  }
  Send(c, Bytes({1, 0}));
  c.phase = Phase::Socks5Request;
}

//   +----+-----+-------+------+----------+----------+
//   |VER | CMD |  RSV  | ATYP | DST.ADDR | DST.PORT |
//   | 05 | 01  |  00   | 1    | Variable |    2     |
//   +----+-----+-------+------+----------+----------+
//   ATYP 01: 4 bytes, 03: length byte + name, 04: 16 bytes
void LabServer::ProcessSocks5Request(Conn& c) {
  // Four fixed bytes and the first of the address, which for a name is its length.
  if (c.in.size() < 5) return;
  if (Byte(c.in, 0) != 5) {
    Close(c);
    return;
  }
  std::uint8_t cmd = Byte(c.in, 1);
  std::uint8_t atyp = Byte(c.in, 3);
  // For a name the length byte is counted too: "localhost" gives 1 + 9 = 10 and a message of 16
  // bytes. Even an empty name gives 1, so 0 is free to mean an unknown type.
  std::size_t addrLen = atyp == 1 ? 4 : atyp == 4 ? 16 : atyp == 3 ? 1 + Byte(c.in, 4) : 0;
  // A refusal has the full reply length, with an IPv4 address and port of zero, so a client can
  // read it like a success.
  auto reject = [&](int code) {
    Send(c, Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}));
    FinishAfterFlush(c);
  };
  if (addrLen == 0) {
    // Refused before the length check, because the size of an unknown address type cannot be told.
    reject(8);  // address type not supported
    return;
  }
  if (c.in.size() < 4 + addrLen + 2) return;
  // High byte first: 1F 90 gives 8080.
  std::uint16_t port =
      static_cast<std::uint16_t>(Byte(c.in, 4 + addrLen) << 8 | Byte(c.in, 5 + addrLen));
  std::optional<LoopbackTarget> target;
  if (atyp == 1) {
    in_addr ip;
    // The bytes arrive in network order, which is what in_addr holds, so they are copied without a
    // swap.
    std::memcpy(&ip, c.in.data() + 4, 4);
    target = MakeLoopbackTarget(ip, port);
  } else if (atyp == 4) {
    in6_addr ip;
    std::memcpy(&ip, c.in.data() + 4, 16);
    target = MakeLoopbackTarget(ip, port);
  } else {
    // The name starts behind its length byte. The view points into c.in, so the target has to be
    // made before the erase below.
    target = MakeLoopbackTarget(std::string_view(c.in).substr(5, addrLen - 1), port);
  }
  // Only the request is removed; what the client sent behind it stays in the buffer.
  c.in.erase(0, 4 + addrLen + 2);
  if (cmd != 1) {
    reject(7);  // command not supported
    return;
  }
  if (!target || port == 0) {
    reject(2);  // not allowed by ruleset: the lab reaches loopback only
    return;
  }
  // The phase passed here is the one by which AnswerConnected and AnswerFailed choose the form of
  // the reply.
  ConnectUpstream(c, *target, Phase::WaitSocks5);
}

// ---------------------------------------------------------------------------
// SOCKS4 and 4a.
//   +----+----+----+----+----+----+----+----+----+----+....+----+
//   | VN | CD | DSTPORT |      DSTIP        | USERID       |NULL|
//   +----+----+----+----+----+----+----+----+----+----+....+----+
//   DSTIP 0.0.0.x (x != 0) announces a host name after the user id (4a).
void LabServer::ProcessSocks4(Conn& c) {
  if (c.in.size() < 8) return;
  if (Byte(c.in, 0) != 4) {
    Close(c);
    return;
  }
  // The user id has no length field and ends at a NUL. It may be empty, in which case the NUL is
  // at offset 8. Its content is not checked.
  std::size_t userEnd = c.in.find('\0', 8);
  if (userEnd == std::string::npos) return;
  std::size_t consumed = userEnd + 1;
  std::uint16_t port = static_cast<std::uint16_t>(Byte(c.in, 2) << 8 | Byte(c.in, 3));
  bool named = Byte(c.in, 4) == 0 && Byte(c.in, 5) == 0 && Byte(c.in, 6) == 0 && Byte(c.in, 7) != 0;
  std::optional<LoopbackTarget> target;
  if (named) {
    std::size_t hostEnd = c.in.find('\0', consumed);
    // Nothing has been consumed yet, so the next call starts again at the version byte.
    if (hostEnd == std::string::npos) return;
    target = MakeLoopbackTarget(std::string_view(c.in).substr(consumed, hostEnd - consumed), port);
    consumed = hostEnd + 1;
  } else {
    in_addr ip;
    std::memcpy(&ip, c.in.data() + 4, 4);
    target = MakeLoopbackTarget(ip, port);
  }
  std::uint8_t cmd = Byte(c.in, 1);
  c.in.erase(0, consumed);
  // SOCKS4 gets the one code 5B for all three reasons, where the SOCKS5 handler tells them apart.
  if (cmd != 1 || !target || port == 0) {
    Send(c, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}));
    FinishAfterFlush(c);
    return;
  }
  ConnectUpstream(c, *target, Phase::WaitSocks4);
}

// ---------------------------------------------------------------------------
// HTTP proxy: CONNECT host:port, or any method with an absolute http URI,
// which is forwarded in origin form with the proxy's own fields removed.
void LabServer::ProcessHttpProxy(Conn& c) {
  std::size_t end = FindHeadEnd(c.in);
  if (end == std::string::npos) return;
  RequestHead head;
  if (!ParseRequestHead(std::string_view(c.in).substr(0, end), head)) {
    SendLast(c, kBadRequest);
    return;
  }
  bool absolute =
      head.target.size() > 7 && EqualsNoCase(std::string_view(head.target).substr(0, 7), "http://");
  if (c.role == Role::Slow && head.method != "CONNECT" && !absolute) {
    // The slow role also serves the page itself, to try a slow web server.
    c.phase = Phase::SiteRequest;
    // The head is still in c.in. Process notices the changed phase and gives the same bytes to
    // ProcessSite.
    return;
  }
  if (c.role == Role::HttpAuth) {
    // The field is compared as a whole, so the word "Basic" must match in case as well. This
    // happens before the target is looked at, so a client without credentials gets 407 even for a
    // forbidden host.
    std::string expected = "Basic " + Base64(FSettings.authUser + ":" + FSettings.authPass);
    auto given = head.Field("Proxy-Authorization");
    if (!given || *given != expected) {
      SendLast(c, kAuthRequired);
      return;
    }
  }
  std::string host;
  std::uint16_t port = 0;
  if (head.method == "CONNECT") {
    // Default port 0 stands for a missing port, so CONNECT without one is a bad request instead of
    // going to some usual port.
    if (!SplitAuthority(head.target, 0, host, port) || port == 0) {
      SendLast(c, kBadRequest);
      return;
    }
    // Only the head goes; bytes behind it belong to the tunnel.
    c.in.erase(0, end);
    auto target = MakeLoopbackTarget(host, port);
    if (!target) {
      SendLast(c, kForbidden);
      return;
    }
    ConnectUpstream(c, *target, Phase::WaitHttpConnect);
    return;
  }
  std::string authority, path;
  // Unlike CONNECT, a plain http URL may leave out the port, which then is 80.
  if (!absolute || !SplitAbsoluteUrl(head.target, authority, path) ||
      !SplitAuthority(authority, 80, host, port)) {
    SendLast(c, kBadRequest);
    return;
  }
  c.in.erase(0, end);
  auto target = MakeLoopbackTarget(host, port);
  if (!target) {
    SendLast(c, kForbidden);
    return;
  }
  std::string forward = head.method + " " + path + " " + head.version + "\r\n";
  for (const auto& [name, value] : head.fields) {
    // These fields concern the client's connection to the proxy or carry its credentials, so the
    // site must not see them. A Connection field of the proxy's own is added at the end.
    if (EqualsNoCase(name, "Proxy-Connection") || EqualsNoCase(name, "Proxy-Authorization") ||
        EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Keep-Alive"))
      continue;
    forward += name + ": " + value + "\r\n";
  }
  // What each kind of HTTP proxy tells the site: the transparent one the
  // client's address, the anonymous one only that it is a proxy.
  if (c.role == Role::HttpXff) forward += "X-Forwarded-For: " + PeerAddress(c.fd) + "\r\n";
  if (c.role == Role::HttpVia) forward += "Via: 1.1 zentrelix-lab\r\n";
  // Asks the site to close after its reply, so one upstream connection serves one request.
  forward += "Connection: close\r\n\r\n";
  // Kept until the upstream connection stands; AnswerConnected then sends it.
  c.forward = std::move(forward);
  ConnectUpstream(c, *target, Phase::WaitHttpForward);
}

// The slow role speaks whichever protocol the first byte announces.
void LabServer::ProcessDetect(Conn& c) {
  if (c.in.empty()) return;
  std::uint8_t first = Byte(c.in, 0);
  // The first byte is only looked at, because the chosen handler reads it again as the version.
  // Everything except 5 and 4 is treated as HTTP.
  c.phase = first == 5   ? Phase::Socks5Greeting
            : first == 4 ? Phase::Socks4Request
                         : Phase::HttpRequest;
}

// One wrong answer per protocol: SOCKS5 gets version 04 back, SOCKS4 a
// reply whose version byte is 04 instead of 00, HTTP a 200 without marker.
void LabServer::ProcessBadshake(Conn& c) {
  if (c.in.empty()) return;
  std::uint8_t first = Byte(c.in, 0);
  if (first == 5) {
    // The first byte alone is enough for this answer; the rest of the greeting is not awaited.
    Send(c, Bytes({4, 0}));
  } else if (first == 4) {
    if (c.in.size() < 8) return;
    Send(c, Bytes({4, 0x5A, 0, 80, 127, 0, 0, 1}));
  } else {
    // The HTTP answer itself is well formed, so it comes after a complete head, as from a real
    // server.
    if (FindHeadEnd(c.in) == std::string::npos) return;
    std::string body =
        "<html><body><p>This is not the page you are looking for.</p></body></html>\n";
    Send(c, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }
  // The request was not parsed, so whatever has arrived of it is dropped before the connection
  // ends.
  c.in.clear();
  FinishAfterFlush(c);
}

// Tells the client, in the protocol it used, that the upstream connection stands. The client's
// phase must still be the one that was given to ConnectUpstream, because it alone selects the
// reply.
void LabServer::AnswerConnected(Conn& client, Conn& up) {
  sockaddr_storage local;
  switch (client.phase) {
    case Phase::WaitSocks5: {
      UpstreamLocal(up.fd, local);
      std::string reply = Bytes({5, 0, 0});
      if (local.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&local);
        reply += '\x04';
        // Address and port are already in network order and are copied as they are. The reply is 4
        // + 16 + 2 = 22 bytes here and 10 for IPv4.
        reply.append(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
        reply.append(reinterpret_cast<const char*>(&sin6->sin6_port), 2);
      } else {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&local);
        reply += '\x01';
        reply.append(reinterpret_cast<const char*>(&sin->sin_addr), 4);
        reply.append(reinterpret_cast<const char*>(&sin->sin_port), 2);
      }
      Send(client, reply);
      break;
    }
    case Phase::WaitSocks4: {
      UpstreamLocal(up.fd, local);
      std::string reply = Bytes({0, 0x5A});
      // In SOCKS4 the port comes before the address, the other way round from SOCKS5.
      if (local.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&local);
        reply.append(reinterpret_cast<const char*>(&sin->sin_port), 2);
        reply.append(reinterpret_cast<const char*>(&sin->sin_addr), 4);
      } else {
        // The reply has room for an IPv4 address only, so for another family port and address are
        // zero and the length stays at eight.
        reply.append(6, '\0');
      }
      Send(client, reply);
      break;
    }
    case Phase::WaitHttpConnect:
      Send(client, "HTTP/1.0 200 Connection established\r\n\r\n");
      break;
    case Phase::WaitHttpForward:
      // Here the client gets no answer of the proxy's own. The stored request goes to the site
      // instead, and the flag is set before anything is sent.
      up.rewriteHead = true;
      Send(up, client.forward);
      client.forward.clear();
      break;
    default:
      break;
  }
}

// The counterpart of AnswerConnected for an upstream that could not be reached: the refusal has
// the form that fits the waiting phase, and then the client's connection ends.
void LabServer::AnswerFailed(Conn& client) {
  switch (client.phase) {
    case Phase::WaitSocks5:
      // Code 5 means connection refused, unlike the codes that ProcessSocks5Request gives for
      // requests it turns down itself.
      Send(client, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
      break;
    case Phase::WaitSocks4:
      Send(client, Bytes({0, 0x5B, 0, 0, 0, 0, 0, 0}));
      break;
    default:
      // Covers CONNECT and forwarded requests alike, since both clients expect an HTTP status.
      Send(client, kBadGateway);
      break;
  }
  // Bytes the client sent ahead for the tunnel have nowhere to go any more.
  client.in.clear();
  FinishAfterFlush(client);
}

}  // namespace zentrelix::lab
