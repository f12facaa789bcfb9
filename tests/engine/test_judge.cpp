// Reading a judge's echo in both page formats, and the anonymity level it
// gives.
#include "engine/judge.h"

#include <gtest/gtest.h>

#include <string>

#include "support/rowname.h"

namespace zentrelix::test {
namespace {

TEST(JudgeEcho, ReadsTheTextFormatInsideHtml) {
  const JudgeEcho echo = ParseJudgeEcho(
      "<html><body><pre>\n"
      "REMOTE_ADDR = 5.6.7.8\n"
      "REQUEST_METHOD = GET\n"
      "HTTP_VIA = 1.1 proxy &amp; co\n"
      "<b>HTTP_X_FORWARDED_FOR</b> = 1.2.3.4\n"
      "some other text\n"
      "</pre></body></html>\n");
  ASSERT_TRUE(echo.Parsed);
  EXPECT_EQ(echo.RemoteAddr, "5.6.7.8");
  ASSERT_EQ(echo.Headers.size(), 2u);
  EXPECT_EQ(echo.Headers[0].first, "VIA");
  EXPECT_EQ(echo.Headers[0].second, "1.1 proxy & co");
  EXPECT_EQ(echo.Headers[1].first, "X-FORWARDED-FOR");
  EXPECT_EQ(echo.Headers[1].second, "1.2.3.4");
}

TEST(JudgeEcho, ReadsTheJsonFormat) {
  const JudgeEcho echo = ParseJudgeEcho(
      R"({"args":{},"origin":"1.2.3.4, 5.6.7.8","headers":{"Via":"1.1 p","X-Tags":["a","b"],)"
      R"("Host":"judge","X-N":3},"url":"http:\/\/judge\/"})");
  ASSERT_TRUE(echo.Parsed);
  EXPECT_EQ(echo.RemoteAddr, "5.6.7.8");
  ASSERT_EQ(echo.OtherAddrs.size(), 1u);
  EXPECT_EQ(echo.OtherAddrs[0], "1.2.3.4");
  ASSERT_EQ(echo.Headers.size(), 3u);
  EXPECT_EQ(echo.Headers[0], (std::pair<std::string, std::string>{"Via", "1.1 p"}));
  EXPECT_EQ(echo.Headers[1], (std::pair<std::string, std::string>{"X-Tags", "a, b"}));
}

TEST(JudgeEcho, PagesThatAreNoEchoAreRefused) {
  for (const char* page :
       {"", "<html>ZentrelixMarker-OK</html>", "{}", R"({"origin":)", R"({"origin":"1.2.3.4")",
        R"({"other":"x"})", "[1,2]", "REMOTE_ADDR 1.2.3.4", "{\"origin\":\"a\nb\"}"}) {
    SCOPED_TRACE(page);
    EXPECT_FALSE(ParseJudgeEcho(page).Parsed);
  }
}

TEST(JudgeAddresses, MatchAsAddressesNotAsText) {
  EXPECT_TRUE(SameAddress("127.0.0.1", "::ffff:127.0.0.1"));
  EXPECT_TRUE(SameAddress("[::1]", "0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(SameAddress("1.2.3.4", "1.2.3.5"));
  EXPECT_FALSE(SameAddress("name", "name"));
  EXPECT_TRUE(TextNamesAddress("for=1.2.3.4:80, 5.6.7.8", "1.2.3.4"));
  EXPECT_TRUE(TextNamesAddress("client 1.2.3.4.", "1.2.3.4"));
  EXPECT_FALSE(TextNamesAddress("11.2.3.45", "1.2.3.4"));
  EXPECT_FALSE(TextNamesAddress("1.2.3.44", "1.2.3.4"));
  // An IPv6 address may end in "::", also at the end of a sentence.
  EXPECT_TRUE(TextNamesAddress("for=2001:db8::, 5.6.7.8", "2001:db8::"));
  EXPECT_TRUE(TextNamesAddress("client 2001:db8::.", "2001:db8::"));
  EXPECT_TRUE(TextNamesAddress("::", "::"));
  EXPECT_FALSE(TextNamesAddress("2001:db8::1", "2001:db8::"));
  EXPECT_TRUE(IsProxyHeader("X_FORWARDED_FOR"));
  EXPECT_TRUE(IsProxyHeader("Proxy-Connection"));
  EXPECT_FALSE(IsProxyHeader("User-Agent"));
}

struct LevelRow {
  const char* name;
  const char* page;
  const char* own;
  bool proxyRewrote;
  Anonymity level;
};
using zentrelix::test::PrintTo;

const LevelRow kLevels[] = {
    {"ExitIsOwn", "REMOTE_ADDR = 1.1.1.1", "1.1.1.1", false, Anonymity::Transparent},
    {"OwnInForwardedFor", "REMOTE_ADDR = 2.2.2.2\nHTTP_X_FORWARDED_FOR = 1.1.1.1", "1.1.1.1", true,
     Anonymity::Transparent},
    {"OwnInAnyHeader", "REMOTE_ADDR = 2.2.2.2\nHTTP_X_SOMETHING = for 1.1.1.1", "1.1.1.1", true,
     Anonymity::Transparent},
    {"OwnFirstInJsonOrigin", R"({"origin":"1.1.1.1, 2.2.2.2","headers":{}})", "1.1.1.1", true,
     Anonymity::Transparent},
    {"ViaOnly", "REMOTE_ADDR = 2.2.2.2\nHTTP_VIA = 1.1 p", "1.1.1.1", true, Anonymity::Anonymous},
    {"ProxyConnection", "REMOTE_ADDR = 2.2.2.2\nHTTP_PROXY_CONNECTION = keep-alive", "1.1.1.1",
     true, Anonymity::Anonymous},
    {"OtherAddressInForwardedFor", "REMOTE_ADDR = 2.2.2.2\nHTTP_X_FORWARDED_FOR = 3.3.3.3",
     "1.1.1.1", true, Anonymity::Anonymous},
    {"NoProxyHeaders", "REMOTE_ADDR = 2.2.2.2\nHTTP_USER_AGENT = x", "1.1.1.1", true,
     Anonymity::Elite},
    {"TunnelHeadersAreNotTheProxys", "REMOTE_ADDR = 2.2.2.2\nHTTP_VIA = 1.1 p", "1.1.1.1", false,
     Anonymity::Elite},
    {"OwnAddressUnknown", "REMOTE_ADDR = 2.2.2.2", "", true, Anonymity::Unknown},
    {"NoExitAddress", "HTTP_USER_AGENT = x", "1.1.1.1", true, Anonymity::Unknown},
    {"HostHeaderNamingOwnIsIgnored", "REMOTE_ADDR = 2.2.2.2\nHTTP_HOST = 1.1.1.1", "1.1.1.1", true,
     Anonymity::Elite},
};

class JudgeLevels : public testing::TestWithParam<LevelRow> {};

TEST_P(JudgeLevels, LevelOfTheEcho) {
  const LevelRow& row = GetParam();
  const JudgeEcho echo = ParseJudgeEcho(row.page);
  ASSERT_TRUE(echo.Parsed);
  EXPECT_EQ(AnonymityName(JudgeLevel(echo, row.own, row.proxyRewrote)), AnonymityName(row.level));
}

INSTANTIATE_TEST_SUITE_P(Echoes, JudgeLevels, testing::ValuesIn(kLevels), RowName<LevelRow>);

}  // namespace
}  // namespace zentrelix::test
