// The pages our own judge server writes, read back by the judge page
// reader a check uses: every page gives the address and every header line
// the request carried, whatever bytes the client put in them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/text.h"
#include "engine/check/judgepage.h"
#include "judge/judgerequest.h"
#include "judge/judgeserver.h"
#include "net/http/httpclient.h"
#include "net/http/judgecheck.h"
#include "net/socket/sockapi.h"
#include "support/rowname.h"

namespace {

using zentrelix::test::PrintTo;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the text format gives back for a header line: the name upper-cased
// with every character a variable name cannot hold read as "-", the value
// as its Latin-1 characters.
Headers AsTextReadsThem(const Headers& sent) {
  Headers out;
  for (const auto& [name, value] : sent) {
    std::string n;
    for (const char c : name) n.push_back(IsAsciiAlnum(c) ? UpperAscii(c) : '-');
    out.emplace_back(n, Latin1ToUtf8(value));
  }
  return out;
}

// The JSON format: one member per name, repeated names joined with ", ".
Headers AsJsonReadsThem(const Headers& sent) {
  Headers out;
  for (const auto& [name, value] : sent) {
    auto same = out.begin();
    while (same != out.end() && !EqualsNoCaseAscii(same->first, name)) ++same;
    if (same == out.end()) {
      out.emplace_back(name, Latin1ToUtf8(value));
    } else {
      same->second += ", " + Latin1ToUtf8(value);
    }
  }
  return out;
}

struct PageRow {
  const char* name;
  std::string remoteAddr;
  Headers headers;
};

const std::vector<PageRow> kPageRows = {
    {"Plain", "203.0.113.5", {{"Host", "judge.example"}, {"User-Agent", "zentrelix"}}},
    {"IPv6", "2001:db8::1", {{"Host", "[2001:db8::1]:8080"}}},
    {"MarkupAndEntities",
     "198.51.100.7",
     {{"Host", "j"}, {"X-A", "<script>&amp;\"'</script>"}, {"X-B", "&lt;&#39;"}}},
    {"JsonSpecials", "10.0.0.1", {{"Host", "j"}, {"X-J", "\\\"}{\t,:"}}},
    {"HighBytes", "10.0.0.1", {{"Host", "j"}, {"X-L", "caf\xe9 \xff\x80"}}},
    {"RareTokenChars", "10.0.0.1", {{"Host", "j"}, {"X.Odd~Name", "1"}, {"X_U", "2"}}},
    {"Repeated", "10.0.0.1", {{"Host", "j"}, {"Via", "1.1 a"}, {"via", "1.1 b"}}},
    {"EmptyValue", "10.0.0.1", {{"Host", "j"}, {"X-E", ""}}},
};

class PageTable : public testing::TestWithParam<PageRow> {};

TEST_P(PageTable, TheReaderGivesBackAddressAndHeaders) {
  const PageRow& row = GetParam();
  JudgeRequest request;
  request.Headers = row.headers;
  request.CheckToken = "t1";
  for (const JudgeFormat format : {JudgeFormat::Text, JudgeFormat::Json}) {
    request.Format = format;
    const JudgeEcho echo = ReadJudgePage(JudgePageBody(request, row.remoteAddr));
    ASSERT_TRUE(echo.Parsed);
    EXPECT_EQ(echo.RemoteAddr, row.remoteAddr);
    EXPECT_TRUE(echo.OtherAddrs.empty());
    EXPECT_FALSE(echo.CutAtNul);
    EXPECT_EQ(echo.Headers, format == JudgeFormat::Text ? AsTextReadsThem(row.headers)
                                                        : AsJsonReadsThem(row.headers));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PageTable, testing::ValuesIn(kPageRows),
                         zentrelix::test::RowName<PageRow>);

// The server itself, fetched by our own client: the page read by the
// check's reader names the loopback address and the lines the client sent.
TEST(JudgeServerPage, FetchedPagesReadAsEchoes) {
  TSocketLibraryScope sockets;
  TJudgeServerOptions options;
  options.Port = "0";
  options.MaxConnections = 2;
  TJudgeServer server(options);
  ASSERT_TRUE(server.Start()) << server.ErrorText();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.LocalPort());
  for (const std::string path : {"/", "/json"}) {
    THTTPClient client;
    client.SetProtocol("1.1");
    client.Headers().push_back("X-Forwarded-For: 192.0.2.44");
    const std::string token = NewJudgeCheckToken();
    ASSERT_TRUE(client.HTTPMethod("GET", WithJudgeCheck(base + path, token))) << path;
    ASSERT_EQ(client.ResultCode(), 200);
    const JudgeEcho echo = ReadJudgePage(client.Document().Bytes());
    ASSERT_TRUE(echo.Parsed) << path;
    EXPECT_EQ(echo.RemoteAddr, "127.0.0.1");
    bool forwarded = false;
    for (const auto& [name, value] : echo.Headers)
      forwarded =
          forwarded || (EqualsNoCaseAscii(name, "X-Forwarded-For") && value == "192.0.2.44");
    EXPECT_TRUE(forwarded) << path << ": " << client.Document().Bytes();
  }
}

}  // namespace
