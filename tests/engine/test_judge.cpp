// The verdict on a judge's echo: the exit address, the anonymity level it
// gives, proxy headers and the plain-http judge.
#include "engine/check/judge.h"

#include <gtest/gtest.h>

#include <string>

#include "support/rowname.h"

namespace zentrelix::test {
namespace {

TEST(JudgeProxyHeaders, NamesInAnyCaseWithUnderscores) {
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

// Pages a proxy forges on the plain-http road, or a judge gets wrong: the
// address field holds no IP address, or a NUL hides the lines after it.
// The echo still came back (the proxy passed the fetch), but nothing of its
// level or exit can be believed.
struct ForgedRow {
  const char* name;
  std::string page;  // the body's bytes
  const char* exit;  // the exit address the record may show; "" none
};

const ForgedRow kForged[] = {
    {"TextAddressIsAFormula", "REMOTE_ADDR = =HYPERLINK(\"http://evil.invalid/\",\"x\")", ""},
    {"TextAddressWithEscapes", "REMOTE_ADDR = 5.6.7.8\x1b[31mRED\x1b]0;title", ""},
    {"TextAddressIsAName", "REMOTE_ADDR = judge.example", ""},
    {"TextAddressWithBlanks", "REMOTE_ADDR = 5 . 6 . 7 . 8", ""},
    {"JsonOriginIsText", R"({"origin":"elite, trust me","headers":{}})", ""},
    {"JsonOriginEscapes", R"({"origin":"5.6.7.8\u001b[2J","headers":{}})", ""},
    {"JsonLastOriginIsNoAddress", R"({"origin":"5.6.7.8, x","headers":{}})", ""},
    {"NulHidesForwardedFor",
     std::string("REMOTE_ADDR = 5.6.7.8\n") + '\0' + "\nHTTP_X_FORWARDED_FOR = 1.1.1.1\n",
     "5.6.7.8"},
    {"NulAfterJson", std::string(R"({"origin":"5.6.7.8","headers":{}})") + '\0' + "x", "5.6.7.8"},
    {"NulInUtf16Page",
     [] {
       std::string page("\xFF\xFE", 2);
       for (char c : std::string("REMOTE_ADDR = 5.6.7.8\n") + '\0' + "HTTP_VIA = p\n") {
         page.push_back(c);
         page.push_back('\0');
       }
       return page;
     }(),
     "5.6.7.8"},
};

class JudgeForgedPages : public testing::TestWithParam<ForgedRow> {};

TEST_P(JudgeForgedPages, LevelIsUnknownAndOnlyAnAddressIsAnExit) {
  const ForgedRow& row = GetParam();
  const JudgeEcho echo = ReadJudgePage(row.page);
  ASSERT_TRUE(echo.Parsed);
  EXPECT_EQ(ExitAddress(echo), row.exit);
  for (const bool proxyRewrote : {false, true}) {
    EXPECT_EQ(AnonymityName(JudgeLevel(echo, "1.1.1.1", proxyRewrote)),
              AnonymityName(Anonymity::Unknown));
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, JudgeForgedPages, testing::ValuesIn(kForged), RowName<ForgedRow>);

TEST(JudgeExit, AnAddressInAnyTextFormIsTheExit) {
  struct Case {
    const char* page;
    const char* exit;
  };
  for (const Case& c :
       {Case{"REMOTE_ADDR = 5.6.7.8", "5.6.7.8"}, Case{"REMOTE_ADDR = 2001:db8::1", "2001:db8::1"},
        Case{"REMOTE_ADDR = [2001:db8::1]", "2001:db8::1"},
        Case{R"({"origin":"1.2.3.4, ::ffff:5.6.7.8"})", "::ffff:5.6.7.8"},
        Case{"HTTP_VIA = p", ""}}) {
    SCOPED_TRACE(c.page);
    const JudgeEcho echo = ReadJudgePage(c.page);
    ASSERT_TRUE(echo.Parsed);
    EXPECT_FALSE(echo.CutAtNul);
    EXPECT_EQ(ExitAddress(echo), c.exit);
  }
}

TEST(JudgeUrl, OnlyAPlainHttpJudgeCanBeForgedByTheProxy) {
  struct Case {
    const char* url;
    bool plain;
  };
  for (const Case& c :
       {Case{"http://judge.example/azenv.php", true}, Case{"HTTP://judge.example/", true},
        Case{"http://user:secret@judge.example/", true}, Case{"judge.example/azenv.php", true},
        Case{"https://judge.example/", false}, Case{"HTTPS://judge.example/", false},
        Case{"", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsPlainHttpJudge(c.url), c.plain);
  }
  // The warning names no address: a judge address may carry credentials.
  EXPECT_EQ(PlainHttpJudgeWarning().find("secret"), std::string::npos);
  EXPECT_NE(PlainHttpJudgeWarning().find("https://"), std::string::npos);
}

}  // namespace
}  // namespace zentrelix::test
