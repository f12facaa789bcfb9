// The extended Parse and the proxy-line reader read an IPv6 item by one
// rule: an item Parse keeps is one the check takes as the same host and
// port, zone included, and an address the check refuses is not kept.
#include <gtest/gtest.h>

#include <string>

#include "engine/proxyline.h"
#include "files/proxyitems.h"
#include "support/rowname.h"

namespace zentrelix::test {
namespace {

struct IPv6Row {
  const char* name;
  const char* item;
  bool kept;
  // What the proxy-line reader makes of a kept item.
  const char* host;
  const char* port;
  const char* user;
};
using zentrelix::test::PrintTo;

const IPv6Row kIPv6Items[] = {
    {"Zone", "[fe80::1%1]:1080", true, "fe80::1%1", "1080", ""},
    {"LongZone", "[fe80::abcd%12]:8080", true, "fe80::abcd%12", "8080", ""},
    {"ZoneWithCredentials", "u:p@[fe80::1%3]:3128", true, "fe80::1%3", "3128", "u"},
    {"Plain", "[2001:db8::1]:1080", true, "2001:db8::1", "1080", ""},
    {"DottedTail", "[::ffff:192.0.2.1]:80", true, "::ffff:192.0.2.1", "80", ""},
    {"NamedZone", "[fe80::1%eth0]:1080", false, "", "", ""},
    {"EmptyZone", "[fe80::1%]:1080", false, "", "", ""},
    {"LeadingZeroInTail", "[::ffff:192.0.2.01]:80", false, "", "", ""},
};

class ExtendedIPv6 : public testing::TestWithParam<IPv6Row> {};

TEST_P(ExtendedIPv6, KeepsWhatTheProxyLineReaderTakes) {
  const IPv6Row& row = GetParam();
  const std::string item = row.item;
  EXPECT_EQ(files::ParseProxiesExtended("found " + item + " here\n"), row.kept ? item : "");

  const ProxyTarget target = ParseProxyLine(item);
  ASSERT_EQ(target.Refused, !row.kept);
  if (!row.kept) return;
  EXPECT_EQ(target.Host, row.host);
  EXPECT_EQ(target.Port, row.port);
  EXPECT_EQ(target.User, row.user);
}

INSTANTIATE_TEST_SUITE_P(Items, ExtendedIPv6, testing::ValuesIn(kIPv6Items), RowName<IPv6Row>);

}  // namespace
}  // namespace zentrelix::test
