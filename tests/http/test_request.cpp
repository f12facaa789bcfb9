/*
 * Pins down the text of an HTTP request head, built from a plain input struct with no socket
 * involved. Get fills the struct from a URL, a test changes the fields it cares about,
 * BuildRequestLines turns it into one string per line, and JoinRequestHead makes the bytes to
 * send. Where whole vectors are compared, the order of the lines and the closing empty one count
 * as much as their content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http/httprequest.h"

namespace {

using Lines = std::vector<std::string>;

// Fields not set here keep the struct's defaults, and the expected lines rest on them: keep-alive
// on with 300, no proxy, no body. Credentials in the URL land in in.Url only; a test that wants an
// Authorization line sets User and Password itself.
TRequestHeadInput Get(const char* url) {
  TRequestHeadInput in;
  in.Method = "GET";
  in.Url = SplitUrl(url);
  in.Protocol = "1.1";
  in.UserAgent = "Mozilla/4.0 (compatible; Zentrelix)";
  return in;
}

TEST(RequestHead, DirectGetOfTheChecker) {
  EXPECT_EQ(BuildRequestLines(Get("http://h/p")),
            (Lines{"GET /p HTTP/1.1", "Host: h", "Keep-Alive: 300", "Connection: keep-alive",
                   "User-Agent: Mozilla/4.0 (compatible; Zentrelix)", ""}));
}

// The absolute target spells out port 80 although the Host line leaves it out, and
// Proxy-Connection takes the place of Connection.
TEST(RequestHead, ThroughHttpProxyUsesAbsoluteTargetAndProxyConnection) {
  TRequestHeadInput in = Get("http://h/p");
  in.ProxyMode = true;
  EXPECT_EQ(BuildRequestLines(in), (Lines{"GET http://h:80/p HTTP/1.1", "Host: h",
                                          "Keep-Alive: 300", "Proxy-Connection: keep-alive",
                                          "User-Agent: Mozilla/4.0 (compatible; Zentrelix)", ""}));
}

TEST(RequestHead, EveryOptionalLineInOrder) {
  TRequestHeadInput in = Get("http://u:pw@h:81/x?y");
  // The method is upper-cased on its way into the request line.
  in.Method = "post";
  in.ProxyMode = true;
  in.ProxyUser = "pu";
  in.ProxyPass = "pp";
  // Basic credentials are the base64 of user, colon, password: "u:pw" gives dTpwdw== and "pu:pp"
  // gives cHU6cHA=. The "u:pw@" of the URL must not show up in the absolute target.
  in.User = "u";
  in.Password = "pw";
  in.Cookies = {"a=1", "b=2"};
  // Zero is a real start, not "unset", so the line reads bytes=0-99: both ends count, 100 bytes in
  // all.
  in.RangeStart = 0;
  in.RangeEnd = 99;
  in.MimeType = "text/plain";
  in.BodySize = 5;
  in.ExpectContinue = true;
  in.ExtraLines = {"X-One: 1", "X-Two: 2"};
  EXPECT_EQ(
      BuildRequestLines(in),
      (Lines{"POST http://h:81/x?y HTTP/1.1", "Host: h:81", "Proxy-Authorization: Basic cHU6cHA=",
             "Authorization: Basic dTpwdw==", "Keep-Alive: 300", "Proxy-Connection: keep-alive",
             "Cookie: a=1; b=2", "Range: bytes=0-99",
             "User-Agent: Mozilla/4.0 (compatible; Zentrelix)", "Content-Type: text/plain",
             "Content-Length: 5", "Expect: 100-continue", "X-One: 1", "X-Two: 2", ""}));
}

TEST(RequestHead, LinesThatDependOnSettings) {
  struct Row {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so a row can change only
    // the input handed to it.
    void (*setup)(TRequestHeadInput&);
    Lines expected;
  };
  const Row rows[] = {
      {"no keep-alive, no agent",
       [](TRequestHeadInput& in) {
         in.KeepAlive = false;
         in.UserAgent = "";
       },
       {"GET /p HTTP/1.1", "Host: h", "Connection: close", ""}},
      {"proxy user ignored outside proxy mode",
       [](TRequestHeadInput& in) {
         // Proxy credentials must not reach the web server when no proxy is in use.
         in.ProxyUser = "pu";
         in.UserAgent = "";
       },
       {"GET /p HTTP/1.1", "Host: h", "Keep-Alive: 300", "Connection: keep-alive", ""}},
      {"user alone is still sent",
       [](TRequestHeadInput& in) {
         // The colon stays even without a password: "user:" encodes to dXNlcjo=.
         in.User = "user";
         in.KeepAlive = false;
         in.UserAgent = "";
       },
       {"GET /p HTTP/1.1", "Host: h", "Authorization: Basic dXNlcjo=", "Connection: close", ""}},
      {"range start only",
       [](TRequestHeadInput& in) {
         in.RangeStart = 100;
         in.KeepAlive = false;
         in.UserAgent = "";
       },
       {"GET /p HTTP/1.1", "Host: h", "Connection: close", "Range: bytes=100-", ""}},
      {"empty mime type leaves out Content-Type",
       [](TRequestHeadInput& in) {
         in.BodySize = 70000;
         in.MimeType = "";
         in.KeepAlive = false;
         in.UserAgent = "";
       },
       {"GET /p HTTP/1.1", "Host: h", "Connection: close", "Content-Length: 70000", ""}},
      {"caller lines ending empty get no second empty line",
       [](TRequestHeadInput& in) {
         // The closing empty line is added only if the last line is not empty already; a second
         // one would put a stray CRLF at the start of the body.
         in.ExtraLines = {"X: 1", ""};
         in.KeepAlive = false;
         in.UserAgent = "";
       },
       {"GET /p HTTP/1.1", "Host: h", "Connection: close", "X: 1", ""}},
      {"negative keep-alive timeout",
       [](TRequestHeadInput& in) {
         // The timeout is written as given, with no clamping to zero.
         in.KeepAliveTimeout = -3;
         in.UserAgent = "";
       },
       {"GET /p HTTP/1.1", "Host: h", "Keep-Alive: -3", "Connection: keep-alive", ""}},
      {"protocol 1.0",
       [](TRequestHeadInput& in) {
         in.Protocol = "1.0";
         in.UserAgent = "";
       },
       {"GET /p HTTP/1.0", "Host: h", "Keep-Alive: 300", "Connection: keep-alive", ""}},
  };
  for (const Row& row : rows) {
    // A fresh input for each row keeps one row's changes out of the next.
    TRequestHeadInput in = Get("http://h/p");
    row.setup(in);
    EXPECT_EQ(BuildRequestLines(in), row.expected) << row.name;
  }
}

TEST(RequestHead, HostLineAndTarget) {
  struct Row {
    const char* name;
    const char* url;
    bool ipv6;
    bool proxy;
    bool addPort;
    const char* requestLine;
    const char* hostLine;
  };
  const Row rows[] = {
      {"https port kept in host", "https://h/", false, false, true, "GET / HTTP/1.1",
       "Host: h:443"},
      {"port left out on request", "http://h:81/", false, false, false, "GET / HTTP/1.1",
       "Host: h"},
      {"ipv6 direct", "http://[::1]:8080/", true, false, true, "GET / HTTP/1.1",
       "Host: [::1]:8080"},
      {"ipv6 through proxy", "http://[::1]:8080/", true, true, true,
       "GET http://[::1]:8080/ HTTP/1.1", "Host: [::1]:8080"},
      {"empty port keeps colon", "http://h:/x", false, false, true, "GET /x HTTP/1.1", "Host: h:"},
      {"star target direct", "http://h/*", false, false, true, "GET * HTTP/1.1", "Host: h"},
      {"star query is not star", "http://h/*?", false, false, true, "GET /*? HTTP/1.1", "Host: h"},
      {"star unchanged through proxy", "http://h/*", false, true, true,
       "GET http://h:80/* HTTP/1.1", "Host: h"},
      {"scheme case kept through proxy", "HTTP://h/p", false, true, true,
       "GET HTTP://h:80/p HTTP/1.1", "Host: h"},
      {"no scheme through proxy", "h/p", false, true, true, "GET http://h:80/p HTTP/1.1",
       "Host: h"},
  };
  for (const Row& row : rows) {
    TRequestHeadInput in = Get(row.url);
    // SplitUrl strips the brackets from an IPv6 host, so this flag is what brings them back in
    // both lines.
    in.HostIsIPv6 = row.ipv6;
    in.ProxyMode = row.proxy;
    in.AddPortNumberToHost = row.addPort;
    const Lines lines = BuildRequestLines(in);
    // Must be an ASSERT: it leaves the test before the two index accesses below could run past the
    // end.
    ASSERT_GE(lines.size(), 2u) << row.name;
    EXPECT_EQ(lines[0], row.requestLine) << row.name;
    EXPECT_EQ(lines[1], row.hostLine) << row.name;
  }
}

TEST(RequestHead, JoinedBytes) {
  TRequestHeadInput in = Get("http://h/p");
  in.UserAgent = "";
  in.KeepAlive = false;
  const Lines lines = BuildRequestLines(in);
  // Each line gets its own CRLF, so the empty last line yields the second half of the CRLF pair
  // that ends the head.
  EXPECT_EQ(JoinRequestHead(lines, false),
            "GET /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");

  // Protocol 0.9 has a request line without a version, and the joined form is that line with a
  // single CRLF: no headers, no empty line.
  in.Protocol = "0.9";
  const Lines old = BuildRequestLines(in);
  EXPECT_EQ(old.front(), "GET /p");
  EXPECT_EQ(JoinRequestHead(old, true), "GET /p\r\n");
}

}  // namespace
