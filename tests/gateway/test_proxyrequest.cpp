// The HTTP front's head reader and the head the target gets.
#include "gateway/proxyrequest.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/gatewaylimits.h"

namespace {

using namespace std::string_literals;

struct HeadCase {
  const char* Name;
  std::string Bytes;
  ProxyReadState State;
  int Status;
  std::string Host;
  std::string Port;
  std::string Path;
};

TEST(ProxyRequest, Heads) {
  const HeadCase cases[] = {
      {"connect", "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n",
       ProxyReadState::Done, 0, "example.org", "443", ""},
      {"connect v6", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", ProxyReadState::Done, 0, "::1", "8443",
       ""},
      {"absolute", "GET http://a.test/p?q=1 HTTP/1.1\nHost: a.test\n\n", ProxyReadState::Done, 0,
       "a.test", "80", "/p?q=1"},
      {"absolute with port, no path", "POST HTTP://127.0.0.1:8080 HTTP/1.0\r\n\r\n",
       ProxyReadState::Done, 0, "127.0.0.1", "8080", "/"},
      {"absolute, query without path", "GET http://a.test?x HTTP/1.1\r\n\r\n", ProxyReadState::Done,
       0, "a.test", "80", "/?x"},
      {"not complete", "GET http://a.test/ HTTP/1.1\r\nHost: a", ProxyReadState::Incomplete, 0, "",
       "", ""},
      {"connect without port", "CONNECT a.test HTTP/1.1\r\n\r\n", ProxyReadState::Refused, 400, "",
       "", ""},
      {"port zero", "CONNECT a.test:0 HTTP/1.1\r\n\r\n", ProxyReadState::Refused, 400, "", "", ""},
      {"origin form", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", ProxyReadState::Refused, 400, "", "",
       ""},
      {"https absolute form", "GET https://a.test/ HTTP/1.1\r\n\r\n", ProxyReadState::Refused, 400,
       "", "", ""},
      {"credentials in the address", "GET http://u:p@a.test/ HTTP/1.1\r\n\r\n",
       ProxyReadState::Refused, 400, "", "", ""},
      {"folded header", "GET http://a.test/ HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
       ProxyReadState::Refused, 400, "", "", ""},
      {"control byte in a value", "GET http://a.test/ HTTP/1.1\r\nX: a\x01\r\n\r\n"s,
       ProxyReadState::Refused, 400, "", "", ""},
      {"HTTP/2", "GET http://a.test/ HTTP/2\r\n\r\n", ProxyReadState::Refused, 400, "", "", ""},
      {"SOCKS5 greeting", "\x05\x01\x00"s, ProxyReadState::Refused, 400, "", "", ""},
      {"TLS hello", "\x16\x03\x01\x02\x00"s, ProxyReadState::Refused, 400, "", "", ""},
      {"over the cap", "GET http://a.test/ HTTP/1.1\r\nX: " + std::string(kGatewayHeadCap, 'a'),
       ProxyReadState::Refused, 431, "", "", ""},
  };
  for (const HeadCase& c : cases) {
    const TProxyRequest request = ReadProxyRequest(c.Bytes);
    EXPECT_EQ(request.State, c.State) << c.Name;
    EXPECT_EQ(request.Status, c.Status) << c.Name;
    if (c.State != ProxyReadState::Done) continue;
    EXPECT_EQ(request.Host, c.Host) << c.Name;
    EXPECT_EQ(request.Port, c.Port) << c.Name;
    EXPECT_EQ(request.Path, c.Path) << c.Name;
  }
}

TEST(ProxyRequest, TooManyHeaderLinesAreRefused) {
  std::string head = "GET http://a.test/ HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= kGatewayMaxHeaders; ++i) head += "X: 1\r\n";
  EXPECT_EQ(ReadProxyRequest(head + "\r\n").Status, 431);
}

TEST(ProxyRequest, ConsumedEndsAtTheHead) {
  const std::string head = "POST http://a.test/ HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  EXPECT_EQ(ReadProxyRequest(head + "body").Consumed, head.size());
}

TEST(ProxyRequest, BasicCredential) {
  TProxyRequest request =
      ReadProxyRequest("GET http://a.test/ HTTP/1.1\r\nproxy-authorization: basic  YTpi \r\n\r\n");
  EXPECT_EQ(ProxyBasicCredential(request), "YTpi");
  request =
      ReadProxyRequest("GET http://a.test/ HTTP/1.1\r\nProxy-Authorization: Bearer x\r\n\r\n");
  EXPECT_EQ(ProxyBasicCredential(request), "");
  request = ReadProxyRequest("GET http://a.test/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ProxyBasicCredential(request), "");
}

TEST(ProxyRequest, TheTargetGetsOriginFormWithoutHopByHopHeaders) {
  const TProxyRequest request = ReadProxyRequest(
      "POST http://[::1]:8080/form?a=b HTTP/1.1\r\n"
      "Host: elsewhere.test\r\n"
      "Proxy-Authorization: Basic YTpi\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Connection: keep-alive, X-Secret, Content-Length\r\n"
      "Keep-Alive: timeout=5\r\n"
      "TE: trailers\r\n"
      "Upgrade: h2c\r\n"
      "X-Secret: 1\r\n"
      "Content-Length: 4\r\n"
      "Accept: */*\r\n"
      "\r\n");
  ASSERT_EQ(request.State, ProxyReadState::Done);
  EXPECT_EQ(OriginRequestHead(request),
            "POST /form?a=b HTTP/1.1\r\n"
            "Host: [::1]:8080\r\n"
            "Content-Length: 4\r\n"
            "Accept: */*\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(ProxyRequest, AnHttpUpstreamGetsAbsoluteFormWithItsOwnCredentials) {
  const TProxyRequest request = ReadProxyRequest(
      "GET http://a.test:8080/p HTTP/1.1\r\n"
      "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\n"
      "Accept: */*\r\n"
      "\r\n");
  ASSERT_EQ(request.State, ProxyReadState::Done);
  EXPECT_EQ(UpstreamRequestHead(request, "dXA6cHc="),
            "GET http://a.test:8080/p HTTP/1.1\r\n"
            "Host: a.test:8080\r\n"
            "Proxy-Authorization: Basic dXA6cHc=\r\n"
            "Accept: */*\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(UpstreamRequestHead(request, ""),
            "GET http://a.test:8080/p HTTP/1.1\r\n"
            "Host: a.test:8080\r\n"
            "Accept: */*\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(ProxyRequest, WhetherABodyFollows) {
  const auto body = [](const std::string& headers) {
    return HasBody(ReadProxyRequest("POST http://a/ HTTP/1.1\r\n" + headers + "\r\n"));
  };
  EXPECT_FALSE(body(""));
  EXPECT_FALSE(body("Content-Length: 0\r\n"));
  EXPECT_TRUE(body("Content-Length: 4\r\n"));
  EXPECT_TRUE(body("transfer-encoding: chunked\r\n"));
}

}  // namespace
