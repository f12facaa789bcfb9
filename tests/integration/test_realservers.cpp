// The real-server harness itself, checked with plain sockets: when a
// client test through these servers fails, the servers must already be
// known to behave as described.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>

#include "support/loopback.h"
#include "support/realservers.h"
#include "support/wait.h"

namespace zentrelix::test {
namespace {

// The request carries no Connection field, so the version alone decides what follows by default:
// HTTP/1.1 keeps the connection, HTTP/1.0 ends it with the reply. path goes out as given, so an
// absolute URL makes it a proxy request.
std::string Request(const NginxServer& web, const std::string& path, const char* version) {
  return std::string("GET ") + path + " " + version + "\r\nHost: " + web.HostPort() + "\r\n\r\n";
}

// Both rounds use one socket, so the second can pass only if the server kept the connection open
// after the first reply.
TEST(RealServers, NginxServesThePageWithLengthAndKeepsTheConnection) {
  NginxServer web("HarnessMarker-1");
  Fd fd;
  ASSERT_EQ(ConnectTcp(web.Host(), web.Port(), 2000, fd), ConnectResult::Connected);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(SendAll(fd.Get(), Request(web, "/", "HTTP/1.1")));
    std::string reply;
    // Waits for the last bytes of the page rather than for a close, which a kept connection would
    // not deliver.
    ASSERT_TRUE(RecvUntil(fd.Get(), reply, "</html>\n"));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(reply.find("Content-Length: "), std::string::npos);
    EXPECT_NE(reply.find("HarnessMarker-1"), std::string::npos);
  }
}

TEST(RealServers, NginxAnswersTheChunkedPathChunkedOrUntilClose) {
  NginxServer web;
  {
    Fd fd;
    ASSERT_EQ(ConnectTcp(web.Host(), web.Port(), 2000, fd), ConnectResult::Connected);
    ASSERT_TRUE(SendAll(fd.Get(), Request(web, "/chunked.txt", "HTTP/1.1")));
    std::string reply;
    // A zero-size chunk and an empty line end a chunked body.
    ASSERT_TRUE(RecvUntil(fd.Get(), reply, "\r\n0\r\n\r\n"));
    EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
    EXPECT_NE(reply.find(web.Marker()), std::string::npos);
  }
  {
    Fd fd;
    ASSERT_EQ(ConnectTcp(web.Host(), web.Port(), 2000, fd), ConnectResult::Connected);
    ASSERT_TRUE(SendAll(fd.Get(), Request(web, "/chunked.txt", "HTTP/1.0")));
    std::string reply;
    // HTTP/1.0 knows no chunked coding, so without a length the close marks the end of the body.
    ASSERT_TRUE(RecvToClose(fd.Get(), reply));
    EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
    EXPECT_EQ(reply.find("chunked"), std::string::npos);
    EXPECT_NE(reply.find(web.Marker()), std::string::npos);
  }
}

// Plays the SOCKS5 client by hand: greeting, connect request, then an HTTP request through the
// tunnel.
TEST(RealServers, DanteRelaysSocks5ToNginxAndStopsWithItsChildren) {
  NginxServer web;
  auto dante = std::make_unique<DanteServer>();
  Fd fd;
  ASSERT_EQ(ConnectTcp(dante->Host(), dante->Port(), 2000, fd), ConnectResult::Connected);
  // The length is explicit because the bytes contain a NUL, at which a plain C string would end.
  ASSERT_TRUE(SendAll(fd.Get(), std::string("\x05\x01\x00", 3)));
  std::string reply;
  ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 2));
  ASSERT_EQ(reply, std::string("\x05\x00", 2));
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  // The port goes out high byte first: 8080 is 0x1F90 and becomes 1F 90.
  request += static_cast<char>(web.Port() >> 8);
  request += static_cast<char>(web.Port() & 0xFF);
  ASSERT_TRUE(SendAll(fd.Get(), request));
  reply.clear();
  // Ten bytes make a full reply with an IPv4 address: four of header, four of address, two of
  // port.
  ASSERT_TRUE(RecvAtLeast(fd.Get(), reply, 10));
  ASSERT_EQ(reply[1], 0) << dante->Log();
  ASSERT_TRUE(SendAll(fd.Get(), Request(web, "/", "HTTP/1.0")));
  reply.clear();
  EXPECT_TRUE(RecvUntil(fd.Get(), reply, web.Marker()));
  fd = Fd();

  // The port is copied now because the server object is gone after the reset.
  std::uint16_t port = dante->Port();
  dante.reset();
  // The stop kills the whole group, but a killed process lets its listening
  // socket go only once the system has ended it, which a busy machine may
  // take a moment to do.
  EXPECT_TRUE(WaitUntil([port] {
    Fd after;
    return ConnectTcp("127.0.0.1", port, 1000, after) != ConnectResult::Connected;
  })) << "dante still listens after its stop";
}

TEST(RealServers, TinyproxyWithBasicAuthAnswers407WithoutCredentials) {
  NginxServer web;
  TinyproxyServer proxy({{web.Port()}, "zuser", "zpass"});
  Fd fd;
  ASSERT_EQ(ConnectTcp(proxy.Host(), proxy.Port(), 2000, fd), ConnectResult::Connected);
  // The full page URL as target makes this a proxy request, and it has no Proxy-Authorization
  // field.
  ASSERT_TRUE(SendAll(fd.Get(), Request(web, web.PageUrl(), "HTTP/1.0")));
  std::string reply;
  ASSERT_TRUE(RecvUntil(fd.Get(), reply, "\r\n"));
  EXPECT_NE(reply.find(" 407 "), std::string::npos) << reply;
}

}  // namespace
}  // namespace zentrelix::test
