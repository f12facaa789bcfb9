// Every form a proxy line may take, and the ones refused: where the check
// goes, with which credentials and kinds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"

#include "engine/check/proxyline.h"
#include "support/rowname.h"

namespace zentrelix::test {
namespace {

struct LineRow {
  const char* name;
  const char* line;
  bool refused;
  const char* host;
  const char* port;
  const char* user;
  const char* pass;
  std::optional<ProxyKind> only;
};
using zentrelix::test::PrintTo;

constexpr auto kAny = std::nullopt;

// A host name may have labels of 63 bytes and 253 bytes in all.
const std::string kLongestLabelHost = std::string(63, 'a') + ".b";
const std::string kLongestLabelLine = kLongestLabelHost + ":80";
const std::string kLabelTooLongLine = std::string(64, 'a') + ".b:80";
const std::string kNameTooLongLine = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                     std::string(63, 'c') + "." + std::string(63, 'd') + ":80";

const LineRow kLines[] = {
    // host:port: the host and the port without the blanks around them.
    {"Plain", "1.2.3.4:8080", false, "1.2.3.4", "8080", "", "", kAny},
    {"PlainName", "proxy.example:3128", false, "proxy.example", "3128", "", "", kAny},
    {"PlainNameWithFinalDot", "Proxy-1.Example.:3128", false, "Proxy-1.Example.", "3128", "", "",
     kAny},
    {"PlainBlanksAroundHost", " 1.2.3.4 :8080", false, "1.2.3.4", "8080", "", "", kAny},
    {"PlainTrailingBlankInPort", "1.2.3.4:8080 ", false, "1.2.3.4", "8080", "", "", kAny},
    {"PlainBlanksAroundPort", "1.2.3.4:\t8080 \t", false, "1.2.3.4", "8080", "", "", kAny},
    {"PlainPortLeadingZeros", "1.2.3.4:08080", false, "1.2.3.4", "8080", "", "", kAny},
    {"PlainIPv4LeadingZeros", "127.000.000.001:80", false, "127.000.000.001", "80", "", "", kAny},
    {"PlainLongestLabel", kLongestLabelLine.c_str(), false, kLongestLabelHost.c_str(), "80", "", "",
     kAny},
    // Refused plain lines: no port, a port no check can go to, a host
    // that is no address and no name.
    {"PlainPortWithExtraColon", "1.2.3.4:80:90", true, "", "", "", "", kAny},
    {"PlainTextPort", "1.2.3.4:http", true, "", "", "", "", kAny},
    {"PlainNoColon", "1.2.3.4", true, "", "", "", "", kAny},
    {"PlainFourFieldsTextPort", "a:b:c:d", true, "", "", "", "", kAny},
    {"PlainPortZero", "1.2.3.4:0", true, "", "", "", "", kAny},
    {"PlainPortSixDigits", "1.2.3.4:001080", true, "", "", "", "", kAny},
    {"PlainOctetTooBig", "999.1.1.1:80", true, "", "", "", "", kAny},
    {"PlainThreeOctets", "1.2.3:80", true, "", "", "", "", kAny},
    {"PlainBlankInsideTheHost", "1.2. 3.4:80", true, "", "", "", "", kAny},
    {"PlainLabelTooLong", kLabelTooLongLine.c_str(), true, "", "", "", "", kAny},
    {"PlainNameTooLong", kNameTooLongLine.c_str(), true, "", "", "", "", kAny},
    {"PlainHyphenEndsALabel", "proxy-.example:80", true, "", "", "", "", kAny},
    {"PlainUnderscore", "my_proxy:80", true, "", "", "", "", kAny},
    {"PlainEmptyLabel", "a..b:80", true, "", "", "", "", kAny},
    {"PlainTwoFinalDots", "a.b..:80", true, "", "", "", "", kAny},
    // user:pass@host:port
    {"AtForm", "bob:s3cret@1.2.3.4:1080", false, "1.2.3.4", "1080", "bob", "s3cret", kAny},
    {"AtFormPasswordWithColonAndAt", "bob:a:b@c@1.2.3.4:1080", false, "1.2.3.4", "1080", "bob",
     "a:b@c", kAny},
    {"AtFormUserOnly", "bob@1.2.3.4:1080", false, "1.2.3.4", "1080", "bob", "", kAny},
    {"AtFormNotDecoded", "b%40b:p%3A@1.2.3.4:1080", false, "1.2.3.4", "1080", "b%40b", "p%3A",
     kAny},
    {"AtFormIPv6", "bob:pw@[::1]:1080", false, "::1", "1080", "bob", "pw", kAny},
    {"AtFormBlanksAroundLine", "  bob:pw@h:1080 \t", false, "h", "1080", "bob", "pw", kAny},
    // host:port:user:pass
    {"FourFields", "1.2.3.4:1080:bob:s3cret", false, "1.2.3.4", "1080", "bob", "s3cret", kAny},
    {"FourFieldsEmptyPassword", "1.2.3.4:1080:bob:", false, "1.2.3.4", "1080", "bob", "", kAny},
    {"FourFieldsLeadingZeros", "h:01080:bob:pw", false, "h", "1080", "bob", "pw", kAny},
    // [v6]:port
    {"Bracketed", "[2001:db8::1]:1080", false, "2001:db8::1", "1080", "", "", kAny},
    {"BracketedLoopback", "[::1]:3128", false, "::1", "3128", "", "", kAny},
    {"BracketedWithCredentials", "[::1]:1080:bob:pw", false, "::1", "1080", "bob", "pw", kAny},
    // scheme://[user:pass@]host:port
    {"UrlSocks5", "socks5://1.2.3.4:1080", false, "1.2.3.4", "1080", "", "", ProxyKind::SOCKS5},
    {"UrlSocks4", "socks4://h:1080", false, "h", "1080", "", "", ProxyKind::SOCKS4},
    {"UrlHttpUpperCase", "HTTP://h:3128/", false, "h", "3128", "", "", ProxyKind::HTTP},
    {"UrlPercentDecoded", "socks5://b%40b:s%3Ac%25t@h:1080", false, "h", "1080", "b@b", "s:c%t",
     ProxyKind::SOCKS5},
    {"UrlIPv6", "http://u:p@[::1]:8080", false, "::1", "8080", "u", "p", ProxyKind::HTTP},
    // Refused: nothing is checked for them.
    {"BareIPv6", "2001:db8::1", true, "", "", "", "", kAny},
    {"BareIPv6WithPort", "2001:db8::1:1080", true, "", "", "", "", kAny},
    {"BareLoopbackV6", "::1", true, "", "", "", "", kAny},
    {"UnknownScheme", "https://h:443", true, "", "", "", "", kAny},
    {"Socks4aSchemeUnknown", "socks4a://h:1080", true, "", "", "", "", kAny},
    {"UrlWithPath", "http://h:3128/x", true, "", "", "", "", kAny},
    {"UrlBadPercent", "socks5://b%4:p@h:1080", true, "", "", "", "", kAny},
    {"UrlNoPort", "socks5://h", true, "", "", "", "", kAny},
    {"AtEmptyUser", ":pw@h:1080", true, "", "", "", "", kAny},
    {"AtNoPort", "bob:pw@h", true, "", "", "", "", kAny},
    {"AtPortZero", "bob:pw@h:0", true, "", "", "", "", kAny},
    {"AtPortTooBig", "bob:pw@h:65536", true, "", "", "", "", kAny},
    {"AtPortNotDigits", "bob:pw@h:80a", true, "", "", "", "", kAny},
    {"AtEmptyHost", "bob:pw@:1080", true, "", "", "", "", kAny},
    {"AtHostWithBlank", "bob:pw@a b:1080", true, "", "", "", "", kAny},
    {"AtHostNoName", "bob:pw@999.1.1.1:1080", true, "", "", "", "", kAny},
    {"UrlHostNoName", "socks5://1.2.3.400:1080", true, "", "", "", "", kAny},
    {"FourFieldsHostNoName", "1.2.3.4.5:1080:bob:pw", true, "", "", "", "", kAny},
    {"FourFieldsEmptyUser", "h:1080::pw", true, "", "", "", "", kAny},
    {"FourFieldsBadPort", "h:99999:bob:pw", true, "", "", "", "", kAny},
    {"FourFieldsPortZero", "h:0:bob:pw", true, "", "", "", "", kAny},
    {"BracketNotV6", "[1.2.3.4]:1080", true, "", "", "", "", kAny},
    {"BracketNoPort", "[::1]", true, "", "", "", "", kAny},
    {"BracketUnclosed", "[::1:1080", true, "", "", "", "", kAny},
    {"BracketCredentialsWithoutPassword", "[::1]:1080:bob", true, "", "", "", "", kAny},
    {"BracketThreeCredentialFields", "[::1]:1080:a:b:c", true, "", "", "", "", kAny},
};

class ProxyLineTable : public testing::TestWithParam<LineRow> {};

TEST_P(ProxyLineTable, ParsesIntoTarget) {
  const LineRow& row = GetParam();
  const ProxyTarget target = ParseProxyLine(row.line);
  ASSERT_EQ(target.Refused, row.refused);
  if (row.refused) {
    for (ProxyKind kind : {ProxyKind::HTTP, ProxyKind::SOCKS4, ProxyKind::SOCKS5})
      EXPECT_FALSE(target.Allows(kind));
    return;
  }
  EXPECT_EQ(target.Host, row.host);
  EXPECT_EQ(target.Port, row.port);
  EXPECT_EQ(target.User, row.user);
  EXPECT_EQ(target.Password, row.pass);
  EXPECT_EQ(target.OnlyKind, row.only);
  for (ProxyKind kind : {ProxyKind::HTTP, ProxyKind::SOCKS4, ProxyKind::SOCKS5})
    EXPECT_EQ(target.Allows(kind), !row.only || *row.only == kind);
}

INSTANTIATE_TEST_SUITE_P(Forms, ProxyLineTable, testing::ValuesIn(kLines), RowName<LineRow>);

// The URL of a line reads back to the same target, credentials included,
// whatever bytes they hold; a line without a port a URL can hold has none.
TEST_P(ProxyLineTable, ItsUrlReadsBackToTheSameTarget) {
  const LineRow& row = GetParam();
  const auto url = ProxyUrl(row.line, ProxyKind::SOCKS5);
  if (row.refused) {
    EXPECT_EQ(url, std::nullopt);
  }
  if (!url) return;
  const ProxyTarget target = ParseProxyLine(*url);
  EXPECT_FALSE(target.Refused) << *url;
  EXPECT_EQ(target.Host, row.host) << *url;
  EXPECT_EQ(target.Port, Trim(std::string_view(row.port))) << *url;
  EXPECT_EQ(target.User, row.user) << *url;
  EXPECT_EQ(target.Password, row.pass) << *url;
  EXPECT_EQ(target.OnlyKind, ProxyKind::SOCKS5) << *url;
}

TEST(ProxyUrl, NamesTheKindAndLeavesOutWhatNoUrlHolds) {
  EXPECT_EQ(ProxyUrl("1.2.3.4:8080", ProxyKind::HTTP), "http://1.2.3.4:8080");
  EXPECT_EQ(ProxyUrl("1.2.3.4:8080 ", ProxyKind::SOCKS4), "socks4://1.2.3.4:8080");
  EXPECT_EQ(ProxyUrl("[::1]:1080:bob:p w", ProxyKind::SOCKS5), "socks5://bob:p%20w@[::1]:1080");
  EXPECT_EQ(ProxyUrl("bob@h:1080", ProxyKind::SOCKS4), "socks4://bob@h:1080");
  EXPECT_EQ(ProxyUrl("1.2.3.4:http", ProxyKind::HTTP), std::nullopt);
  EXPECT_EQ(ProxyUrl("1.2.3.4", ProxyKind::HTTP), std::nullopt);
  EXPECT_EQ(ProxyUrl("bob:pw@h:0", ProxyKind::HTTP), std::nullopt);
}

TEST(MaskedProxyLine, HidesThePasswordOfEveryFormAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:8080", "1.2.3.4:8080"},
      {"bob:s3cret@1.2.3.4:1080", "bob:***@1.2.3.4:1080"},
      {"bob@1.2.3.4:1080", "bob@1.2.3.4:1080"},
      {"b:o:b@pa@1.2.3.4:1080", "b:***@1.2.3.4:1080"},
      {"1.2.3.4:1080:bob:s3cret", "1.2.3.4:1080:bob:***"},
      {"[2001:db8::1]:1080:bob:s3cret", "[2001:db8::1]:1080:bob:***"},
      {"[2001:db8::1]:1080", "[2001:db8::1]:1080"},
      {"socks5://bob:s%40cret@1.2.3.4:1080/", "socks5://bob:***@1.2.3.4:1080/"},
      {"http://1.2.3.4:3128", "http://1.2.3.4:3128"},
      // Lines the check refuses still hide what looks like a password.
      {" bob:s3cret@1.2.3.4:99999 ", " bob:***@1.2.3.4:99999 "},
      {"ftp://bob:s3cret@host:21", "ftp://bob:***@host:21"},
  };
  for (const auto& [line, masked] : cases) EXPECT_EQ(MaskedProxyLine(line), masked) << line;
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(PercentDecode("a%20b%2fc%2F"), "a b/c/");
  EXPECT_EQ(PercentDecode("%00"), std::string(1, '\0'));
  EXPECT_EQ(PercentDecode("plain"), "plain");
  EXPECT_EQ(PercentDecode("%"), std::nullopt);
  EXPECT_EQ(PercentDecode("%4"), std::nullopt);
  EXPECT_EQ(PercentDecode("%zz"), std::nullopt);
}

}  // namespace
}  // namespace zentrelix::test
