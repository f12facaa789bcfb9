// Country and network look-ups in MaxMind DB files made at test time, and
// the files that can't be used.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "geo/geodb.h"
#include "support/tempdir.h"
#include "support/testgeodb.h"

namespace zentrelix::test {
namespace {

// The files are made once for the suite: the writer takes a second or two.
class GeoDbTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable = GeoDbWriterUnavailable();
    if (!Unavailable.empty()) return;
    Folder = std::make_unique<TempDir>();
    WriteGeoDb(File("country.mmdb"),
               {{.Cidr = "127.0.0.0/8", .Country = "DE"},
                {.Cidr = "2001:db8::/32", .Country = "NL"},
                {.Cidr = "192.0.2.0/24", .Country = "FR", .FlatCountry = true}});
    WriteGeoDb(File("asn.mmdb"),
               {{.Cidr = "127.0.0.0/8", .Asn = 64496, .AsOrg = "Zentrelix Test AS"},
                {.Cidr = "2001:db8::/32", .Asn = 4200000000U, .AsOrg = "Documentation Net"}});
  }
  static void TearDownTestSuite() { Folder.reset(); }
  void SetUp() override {
    if (!Unavailable.empty()) GTEST_SKIP() << Unavailable;
  }
  static std::string File(const char* name) { return Folder->File(name); }

  static inline std::string Unavailable;
  static inline std::unique_ptr<TempDir> Folder;
};

TEST_F(GeoDbTest, FindsTheCountryAndNetworkOfIPv4AndIPv6Addresses) {
  const geo::Places places(File("country.mmdb"), File("asn.mmdb"));
  struct Case {
    const char* ip;
    const char* country;
    std::uint32_t asn;
    const char* org;
  };
  const Case cases[] = {
      {"127.0.0.1", "DE", 64496, "Zentrelix Test AS"},
      {"127.255.0.9", "DE", 64496, "Zentrelix Test AS"},
      {"2001:db8::5", "NL", 4200000000U, "Documentation Net"},
      {"192.0.2.7", "FR", 0, ""},  // the flat form, and a miss in the AS file
      {"10.0.0.1", "", 0, ""},     // a miss in both
      {"198.51.100.1", "", 0, ""},
      {"proxy.example", "", 0, ""},  // no address
      {"", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    const geo::Place place = places.Lookup(c.ip);
    EXPECT_EQ(place.Country, c.country);
    EXPECT_EQ(place.Asn, c.asn);
    EXPECT_EQ(place.AsOrg, c.org);
  }
}

TEST_F(GeoDbTest, EachDatabaseIsOptional) {
  const geo::Places countryOnly(File("country.mmdb"), "");
  EXPECT_EQ(countryOnly.Lookup("127.0.0.1").Country, "DE");
  EXPECT_EQ(countryOnly.Lookup("127.0.0.1").Asn, 0U);
  // The country comes from the country file only, the network from the AS
  // file only, even when the other holds it too.
  const geo::Places swapped(File("asn.mmdb"), File("country.mmdb"));
  EXPECT_EQ(swapped.Lookup("127.0.0.1").Country, "");
  EXPECT_EQ(swapped.Lookup("127.0.0.1").Asn, 0U);
  const geo::Places none("", "");
  EXPECT_TRUE(none.Empty());
  EXPECT_EQ(none.Lookup("127.0.0.1").Country, "");
}

TEST_F(GeoDbTest, AFileThatCantBeUsedIsRefusedWithItsPathAndTheReason) {
  Folder->Write("corrupt.mmdb", std::string(4096, 'x'));
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {File("missing.mmdb"), "No such file or directory"},
      {File("corrupt.mmdb"), "metadata"},
      {Folder->Path(), ""},  // a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      geo::Places places(c.path, "");
      ADD_FAILURE() << "opened";
    } catch (const geo::GeoDbError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace zentrelix::test
