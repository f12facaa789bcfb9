#include "net/socket/httptunnel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Base64Case {
  const char* name;
  std::string input;
  const char* encoded;
};

class TunnelBase64 : public testing::TestWithParam<Base64Case> {};

TEST_P(TunnelBase64, MatchesRfc4648) {
  EXPECT_EQ(TunnelBase64Encode(GetParam().input), GetParam().encoded);
}

// The test vectors of RFC 4648 section 10, plus high bytes that a signed
// char would turn into negative indexes.
INSTANTIATE_TEST_SUITE_P(Vectors, TunnelBase64,
                         testing::Values(Base64Case{"Empty", "", ""},
                                         Base64Case{"f", "f", "Zg=="},
                                         Base64Case{"fo", "fo", "Zm8="},
                                         Base64Case{"foo", "foo", "Zm9v"},
                                         Base64Case{"foob", "foob", "Zm9vYg=="},
                                         Base64Case{"fooba", "fooba", "Zm9vYmE="},
                                         Base64Case{"foobar", "foobar", "Zm9vYmFy"},
                                         Base64Case{"HighBytes", "\xFF\xFE\xFD", "//79"},
                                         Base64Case{"NullByte", std::string("\0", 1), "AA=="}),
                         [](const auto& info) { return info.param.name; });

TEST(TunnelRequest, ConnectLine) {
  EXPECT_EQ(BuildTunnelConnectLine("h", "443"), "CONNECT h:443 HTTP/1.0\r\n");
  EXPECT_EQ(BuildTunnelConnectLine(TunnelHostText("::1", true), "443"),
            "CONNECT [::1]:443 HTTP/1.0\r\n");
  EXPECT_EQ(TunnelHostText("example.test", false), "example.test");
}

TEST(TunnelRequest, AuthorizationLineKeepsTheColonForAnEmptyPassword) {
  EXPECT_EQ(BuildTunnelAuthorizationLine("Aladdin", "open sesame"),
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
  EXPECT_EQ(BuildTunnelAuthorizationLine("user", ""), "Proxy-Authorization: Basic dXNlcjo=\r\n");
}

TEST(TunnelRequest, HostsThatWouldBreakTheRequestLineAreUnsafe) {
  EXPECT_TRUE(IsSafeTunnelHost("example.test"));
  EXPECT_TRUE(IsSafeTunnelHost("[::1]"));
  EXPECT_FALSE(IsSafeTunnelHost("a\r\nX-Injected: 1"));
  EXPECT_FALSE(IsSafeTunnelHost("a\nb"));
  EXPECT_FALSE(IsSafeTunnelHost(std::string("a\0b", 3)));
}

struct StatusCase {
  const char* name;
  std::string line;
  std::optional<bool> verdict;
};

class TunnelStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(TunnelStatus, Verdict) { EXPECT_EQ(TunnelStatusVerdict(GetParam().line), GetParam().verdict); }

INSTANTIATE_TEST_SUITE_P(
    Lines, TunnelStatus,
    testing::Values(StatusCase{"Established", "HTTP/1.0 200 Connection established\r", true},
                    StatusCase{"OkLfOnly", "HTTP/1.1 200 OK", true},
                    StatusCase{"AnyTwoHundred", "HTTP/1.1 204 No Content", true},
                    StatusCase{"AuthRequired", "HTTP/1.1 407 Proxy Authentication Required\r", false},
                    StatusCase{"Forbidden", "HTTP/1.1 403 Forbidden", false},
                    // 12 characters is the shortest that counts; 11 do not.
                    StatusCase{"TwelveChars", "HTTP/1.0 200", true},
                    StatusCase{"ElevenCharsWithCR", "HTTP/1.0 20\r", true},
                    StatusCase{"ElevenChars", "HTTP/1.0 20", std::nullopt},
                    StatusCase{"TenChars", "HTTP/1.0 2", std::nullopt},
                    StatusCase{"NotStatus", "Server: test-proxy/1.0", std::nullopt},
                    StatusCase{"LowerCasePrefix", "http/1.0 200 OK", std::nullopt},
                    StatusCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(TunnelAnswer, HeaderEndsAtAnEmptyLineOrALoneCR) {
  EXPECT_TRUE(IsTunnelHeaderEnd(""));
  EXPECT_TRUE(IsTunnelHeaderEnd("\r"));
  EXPECT_FALSE(IsTunnelHeaderEnd("\r\r"));
  EXPECT_FALSE(IsTunnelHeaderEnd(" "));
  EXPECT_FALSE(IsTunnelHeaderEnd("Via: 1.1 proxy"));
}

}  // namespace
