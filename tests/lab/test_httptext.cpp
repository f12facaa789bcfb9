// The lab's text helpers decide what its proxies forward and where; a
// mistake here would let the lab reach beyond loopback or mangle heads.
#include <gtest/gtest.h>

#include "lab/httptext.h"
#include "support/rowname.h"

namespace zentrelix::lab {
namespace {

using zentrelix::test::RowName;

// The offset counts the blank line itself, so the body starts exactly there: 16 bytes of request
// line plus 9 of Host field plus the 2 of the empty line give 27.
TEST(LabHttpText, HeadEndIsFoundForCrLfAndBareLf) {
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n\r\nbody"), 27u);
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.0\n\nrest"), 16u);
  // The last field line is complete, but without the empty line after it more fields could still
  // arrive, so the head counts as unfinished.
  EXPECT_EQ(FindHeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"), std::string_view::npos);
  EXPECT_EQ(FindHeadEnd(""), std::string_view::npos);
}

TEST(LabHttpText, RequestHeadFieldsAreFoundWithoutRegardToCase) {
  RequestHead head;
  ASSERT_TRUE(
      ParseRequestHead("GET http://127.0.0.1:80/p HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n"
                       "host:  h \r\n\r\n",
                       head));
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "http://127.0.0.1:80/p");
  EXPECT_EQ(head.version, "HTTP/1.1");
  // The value was sent as "  h ", so this also pins that blanks on both sides are trimmed.
  EXPECT_EQ(head.Field("HOST"), "h");
  EXPECT_TRUE(head.FieldContains("proxy-connection", "keep-alive"));
  // Names must match whole: Proxy-Connection doesn't answer for Connection.
  EXPECT_FALSE(head.Field("Connection").has_value());
}

TEST(LabHttpText, MalformedRequestLinesAreRejected) {
  RequestHead head;
  // In turn: no target, no version, an empty method, a protocol other than HTTP, and an empty
  // line.
  for (const char* bad :
       {"GET\r\n\r\n", "GET /\r\n\r\n", " / HTTP/1.1\r\n\r\n", "GET / FTP/1.0\r\n\r\n", "\r\n\r\n"})
    EXPECT_FALSE(ParseRequestHead(bad, head)) << bad;
}

struct TargetCase {
  const char* name;
  const char* host;
  bool allowed;
};

class LabLoopbackTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(LabLoopbackTarget, OnlyLoopbackIsReachable) {
  const auto& c = GetParam();
  EXPECT_EQ(MakeLoopbackTarget(c.host, 80).has_value(), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Hosts, LabLoopbackTarget,
                         ::testing::Values(TargetCase{"Ipv4Loopback", "127.0.0.1", true},
                                           TargetCase{"OtherLoopbackNet", "127.9.8.7", true},
                                           TargetCase{"Localhost", "localhost", true},
                                           TargetCase{"Ipv6Loopback", "::1", true},
                                           TargetCase{"BracketedIpv6", "[::1]", true},
                                           TargetCase{"MappedLoopback", "::ffff:127.0.0.1", true},
                                           TargetCase{"PrivateNet", "10.0.0.1", false},
                                           TargetCase{"Public", "8.8.8.8", false},
                                           TargetCase{"MappedPublic", "::ffff:8.8.8.8", false},
                                           TargetCase{"AnyAddress", "0.0.0.0", false},
                                           TargetCase{"NameIsNeverResolved", "example.com", false},
                                           TargetCase{"Empty", "", false}),
                         RowName<TargetCase>);

TEST(LabHttpText, AuthoritiesSplitIntoHostAndPort) {
  std::string host;
  std::uint16_t port = 0;
  ASSERT_TRUE(SplitAuthority("127.0.0.1:8080", 80, host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 8080);
  ASSERT_TRUE(SplitAuthority("[::1]:443", 80, host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 443);
  // port still holds 443 from the case before, so the 80 below proves that the default was
  // written.
  ASSERT_TRUE(SplitAuthority("localhost", 80, host, port));
  EXPECT_EQ(port, 80);
  // Zero is a number but no usable port; 65536 is one past the 16-bit range and would wrap to 0 if
  // it were narrowed unchecked.
  EXPECT_FALSE(SplitAuthority("h:0", 80, host, port));
  EXPECT_FALSE(SplitAuthority("h:65536", 80, host, port));
  EXPECT_FALSE(SplitAuthority("h:8x", 80, host, port));
  EXPECT_FALSE(SplitAuthority("[::1", 80, host, port));
}

TEST(LabHttpText, AbsoluteUrlsGiveAuthorityAndOriginForm) {
  std::string authority, path;
  ASSERT_TRUE(SplitAbsoluteUrl("http://127.0.0.1:81/a/b?c=d", authority, path));
  EXPECT_EQ(authority, "127.0.0.1:81");
  EXPECT_EQ(path, "/a/b?c=d");
  // The scheme matches in any case, and a missing path becomes "/", since an origin-form target
  // can't be empty.
  ASSERT_TRUE(SplitAbsoluteUrl("HTTP://h", authority, path));
  EXPECT_EQ(path, "/");
  EXPECT_FALSE(SplitAbsoluteUrl("https://h/", authority, path));
  EXPECT_FALSE(SplitAbsoluteUrl("/relative", authority, path));
}

TEST(LabHttpText, Base64FollowsRfc4648) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  // The explicit length keeps the trailing NUL in the input. The bits of ff fe 00 split into 63,
  // 63, 56 and 0, and the high bytes would expose sign extension of char.
  EXPECT_EQ(Base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace zentrelix::lab
