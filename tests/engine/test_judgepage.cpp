// Reading a judge's page in both formats: what makes it an echo, and what
// a page shaped by the proxy under test leaves of it.
#include "engine/check/judgepage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// The JSON page as the proxy under test may shape it: nesting at and past
// the depth cap, member names in other letter cases, lists whose items
// have keys of their own, members repeated, text after the object.
struct JsonRow {
  const char* name;
  std::string page;
  bool parsed;
  const char* remote;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An origin and a member "x" that is `levels` lists deep, the innermost
// holding `inner`.
std::string NestedPage(std::size_t levels, const std::string& inner) {
  return R"({"origin":"1.2.3.4","x":)" + std::string(levels, '[') + inner +
         std::string(levels, ']') + "}";
}

const JsonRow kJsonPages[] = {
    {"EmptyListAtTheDepthCap",
     NestedPage(static_cast<std::size_t>(kMaxJudgeJsonDepth), ""),
     true,
     "1.2.3.4",
     {}},
    {"EmptyListPastTheDepthCap",
     NestedPage(static_cast<std::size_t>(kMaxJudgeJsonDepth + 1), ""),
     false,
     "",
     {}},
    {"ValueAtTheDepthCap",
     NestedPage(static_cast<std::size_t>(kMaxJudgeJsonDepth - 1), "1"),
     true,
     "1.2.3.4",
     {}},
    {"ValuePastTheDepthCap",
     NestedPage(static_cast<std::size_t>(kMaxJudgeJsonDepth), "1"),
     false,
     "",
     {}},
    {"MemberNamesInAnyCase",
     R"({"ORIGIN":"1.2.3.4","Headers":{"Via":"p"}})",
     true,
     "1.2.3.4",
     {{"Via", "p"}}},
    {"ListItemsWithKeys",
     R"({"headers":{"X-A":[{"k":"v"},"a",["b"],"c"],"Via":"p"}})",
     true,
     "",
     {{"X-A", "a, c"}, {"Via", "p"}}},
    {"HeadersDeeperAreNotTheEcho",
     R"({"args":{"headers":{"Via":"p"}},"origin":"1.2.3.4"})",
     true,
     "1.2.3.4",
     {}},
    {"HeaderValueObjectIsSkipped",
     R"({"headers":{"X-O":{"Via":"p"},"X-N":null,"Via":"q"}})",
     true,
     "",
     {{"Via", "q"}}},
    {"RepeatedMembers",
     R"({"origin":"1.1.1.1","headers":{"A":"1"},"origin":"","headers":{"B":"2"}})",
     true,
     "1.1.1.1",
     {{"A", "1"}, {"B", "2"}}},
    {"TextAfterTheObject", R"({"origin":"1.2.3.4"} trailing {)", true, "1.2.3.4", {}},
    {"OriginThatIsNoText", R"({"origin":["1.2.3.4"],"headers":"Via"})", false, "", {}},
    {"BrokenInsideASkippedValue", R"({"origin":"1.2.3.4","x":[1,}])", false, "", {}},
};

class JudgeJsonPages : public testing::TestWithParam<JsonRow> {};

TEST_P(JudgeJsonPages, ReadAsAnEchoOrNotAtAll) {
  const JsonRow& row = GetParam();
  const JudgeEcho echo = ParseJudgeEcho(row.page);
  EXPECT_EQ(echo.Parsed, row.parsed);
  EXPECT_EQ(echo.RemoteAddr, row.remote);
  EXPECT_EQ(echo.Headers, row.headers);
}

INSTANTIATE_TEST_SUITE_P(Pages, JudgeJsonPages, testing::ValuesIn(kJsonPages), RowName<JsonRow>);

}  // namespace
}  // namespace zentrelix::test
