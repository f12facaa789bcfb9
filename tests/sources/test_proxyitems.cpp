// The extended Parse of the command line: the items of Parse, and those with
// credentials before them or an IPv6 address in brackets.
#include "sources/proxyitems.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/proxylist.h"
#include "support/rowname.h"

namespace zentrelix::test {
namespace {

struct ItemsRow {
  const char* name;
  const char* line;
  std::vector<std::string> items;
};
using zentrelix::test::PrintTo;

const ItemsRow kItems[] = {
    {"Plain", "proxy 1.2.3.4:8080 ok", {"1.2.3.4:8080"}},
    {"Credentials", "use bob:s3cret@1.2.3.4:1080 now", {"bob:s3cret@1.2.3.4:1080"}},
    {"CredentialsInQuotes", "\"bob:pw@1.2.3.4:1080\",x", {"bob:pw@1.2.3.4:1080"}},
    {"AtWithoutPasswordIsNoCredentials", "mail bob@1.2.3.4:25", {"1.2.3.4:25"}},
    {"EmptyUserIsNoCredentials", "x :pw@1.2.3.4:25", {"1.2.3.4:25"}},
    {"Bracketed", "v6 [2001:db8::1]:1080;", {"[2001:db8::1]:1080"}},
    {"BracketedWithCredentials", "u:p@[::1]:3128", {"u:p@[::1]:3128"}},
    {"BracketNotV6", "[1.2.3.4]:80", {}},
    {"BareV6NotAnItem", "2001:db8::1:1080", {}},
    {"ImpossibleOctetDropped", "x 999.1.1.1:80 y", {}},
    {"ImpossiblePortsDropped", "1.2.3.4:0 1.2.3.4:65536 1.2.3.4:123456789", {}},
    {"ImpossibleBesidePossible", "10.0.0.300:99999 and 10.0.0.3:99", {"10.0.0.3:99"}},
    {"ImpossibleWithCredentials", "u:p@1.2.3.4:0, v:q@1.2.3.4:1", {"v:q@1.2.3.4:1"}},
    {"SeveralInOrder",
     "a:b@1.1.1.1:1, [::1]:2 3.3.3.3:3",
     {"a:b@1.1.1.1:1", "[::1]:2", "3.3.3.3:3"}},
};

class ExtendedItems : public testing::TestWithParam<ItemsRow> {};

TEST_P(ExtendedItems, FindsTheItems) {
  std::vector<std::string> found;
  for (std::string_view item : files::FindExtendedItems(GetParam().line)) found.emplace_back(item);
  EXPECT_EQ(found, GetParam().items);
}

INSTANTIATE_TEST_SUITE_P(Lines, ExtendedItems, testing::ValuesIn(kItems), RowName<ItemsRow>);

TEST(ParseProxiesExtended, SortsAndDropsDuplicatesAsParseDoes) {
  const std::string text = "b:p@2.2.2.2:1\n[::1]:9 x\nnothing\n1.1.1.1:80\nb:p@2.2.2.2:1\n";
  EXPECT_EQ(files::ParseProxiesExtended(text), "[::1]:9\r\n1.1.1.1:80\r\nb:p@2.2.2.2:1");
  // The plain items come out as Parse gives them.
  const std::string plain = "x 1.1.1.1:80 y\n2.2.2.2:8080\n";
  EXPECT_EQ(files::ParseProxiesExtended(plain), files::ParseProxies(plain));
}

TEST(ParseProxiesExtended, DropsWhatParseKeepsOfImpossibleAddresses) {
  // Parse keeps what its pattern matches, ranges unchecked.
  const std::string text = "999.1.1.1:80\n10.0.0.300:99999\n1.2.3.4:0\n1.2.3.4:80\n";
  EXPECT_EQ(files::ParseProxies(text),
            "1.2.3.4:0\r\n1.2.3.4:80\r\n10.0.0.300:99999\r\n999.1.1.1:80");
  EXPECT_EQ(files::ParseProxiesExtended(text), "1.2.3.4:80");
}

}  // namespace
}  // namespace zentrelix::test
