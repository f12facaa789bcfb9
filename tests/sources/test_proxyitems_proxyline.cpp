// The extended Parse and the proxy-line reader of the check agree: an item
// Parse keeps is one the check takes as the same host, port and
// credentials, and an item the check would refuse is not kept in that form.
#include <gtest/gtest.h>

#include <string>

#include "engine/check/proxyline.h"
#include "sources/proxyitems.h"
#include "support/rowname.h"

namespace zentrelix::test {
namespace {

struct ItemRow {
  const char* name;
  const char* item;
  // What Parse keeps of it ("" for nothing) and what the check reads there.
  const char* kept;
  const char* host;
  const char* port;
  const char* user;
};
using zentrelix::test::PrintTo;

const ItemRow kItems[] = {
    // One IPv6 rule: the zone is part of the address.
    {"Zone", "[fe80::1%1]:1080", "[fe80::1%1]:1080", "fe80::1%1", "1080", ""},
    {"LongZone", "[fe80::abcd%12]:8080", "[fe80::abcd%12]:8080", "fe80::abcd%12", "8080", ""},
    {"ZoneWithCredentials", "u:p@[fe80::1%3]:3128", "u:p@[fe80::1%3]:3128", "fe80::1%3", "3128",
     "u"},
    {"Plain", "[2001:db8::1]:1080", "[2001:db8::1]:1080", "2001:db8::1", "1080", ""},
    {"DottedTail", "[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1", "80", ""},
    {"NamedZone", "[fe80::1%eth0]:1080", "", "", "", ""},
    {"EmptyZone", "[fe80::1%]:1080", "", "", "", ""},
    {"LeadingZeroInTail", "[::ffff:192.0.2.01]:80", "", "", "", ""},
    // Ports the check refuses are not kept in the forms with brackets or
    // credentials.
    {"BracketPortOutOfRange", "[::1]:312228", "", "", "", ""},
    {"BracketPortZero", "[::1]:0", "", "", "", ""},
    {"BracketPortSixDigits", "[::1]:001080", "", "", "", ""},
    {"CredentialsPortOutOfRange", "u:p@1.2.3.4:65536", "", "", "", ""},
    {"CredentialsPortZero", "u:p@1.2.3.4:0", "", "", "", ""},
    // Nor in the plain form: no check can go to them.
    {"PortOutOfRange", "1.2.3.4:65536", "", "", "", ""},
    {"PortZero", "1.2.3.4:0", "", "", "", ""},
    {"OctetOutOfRange", "999.1.1.1:80", "", "", "", ""},
    {"CredentialsOctetOutOfRange", "u:p@1.2.3.256:80", "", "", "", ""},
    {"PlainLeadingZeros", "001.002.003.004:00080", "001.002.003.004:00080", "001.002.003.004", "80",
     ""},
    {"CredentialsPortLeadingZero", "u:p@1.2.3.4:01080", "u:p@1.2.3.4:01080", "1.2.3.4", "1080",
     "u"},
    // A scheme before the credentials would make the item a URL.
    {"UnknownSchemeBeforeCredentials", "u://bob:pw@1.2.3.4:1080", "bob:pw@1.2.3.4:1080", "1.2.3.4",
     "1080", "bob"},
    {"HttpSchemeBeforeCredentials", "http://bob:pw@[::1]:8080", "bob:pw@[::1]:8080", "::1", "8080",
     "bob"},
};

class ExtendedParseAndProxyLine : public testing::TestWithParam<ItemRow> {};

TEST_P(ExtendedParseAndProxyLine, KeepOnlyWhatTheCheckTakes) {
  const ItemRow& row = GetParam();
  EXPECT_EQ(files::ParseProxiesExtended("found " + std::string(row.item) + " here\n"), row.kept);

  if (*row.kept == '\0') {
    EXPECT_TRUE(ParseProxyLine(row.item).Refused);
    return;
  }
  const ProxyTarget target = ParseProxyLine(row.kept);
  ASSERT_FALSE(target.Refused);
  EXPECT_EQ(target.Host, row.host);
  EXPECT_EQ(target.Port, row.port);
  EXPECT_EQ(target.User, row.user);
}

INSTANTIATE_TEST_SUITE_P(Items, ExtendedParseAndProxyLine, testing::ValuesIn(kItems),
                         RowName<ItemRow>);

}  // namespace
}  // namespace zentrelix::test
