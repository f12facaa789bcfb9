// Country and network look-ups in MaxMind DB files made at test time, and
// the files that can't be used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

TEST(GeoDbTypeTest, TheTypeNamesWhatADatabaseHolds) {
  struct Case {
    const char* type;
    geo::GeoDbContent content;
  };
  const Case cases[] = {
      {"GeoLite2-Country", geo::GeoDbContent::Countries},
      {"GeoIP2-City", geo::GeoDbContent::Countries},
      {"DBIP-Country-Lite", geo::GeoDbContent::Countries},
      {"dbip-city-lite", geo::GeoDbContent::Countries},
      // Named after where its countries come from, the AS registry.
      {"geo-whois-asn-country", geo::GeoDbContent::Countries},
      {"GeoLite2-ASN", geo::GeoDbContent::Networks},
      {"DBIP-ASN-Lite", geo::GeoDbContent::Networks},
      {"ip-location-db-asn", geo::GeoDbContent::Networks},
      {"GeoIP2-ISP", geo::GeoDbContent::Networks},
      // One that holds both, or a type of its own: nothing to refuse.
      {"GeoIP2-Enterprise", geo::GeoDbContent::Unknown},
      {"ipinfo country_asn.mmdb", geo::GeoDbContent::Unknown},
      {"Zentrelix-Test", geo::GeoDbContent::Unknown},
      {"", geo::GeoDbContent::Unknown},
      {"-lite", geo::GeoDbContent::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(geo::ContentOfType(c.type), c.content) << c.type;
}

TEST_F(GeoDbTest, ADatabaseOfTheOtherKindIsRefusedWithItsPathAndType) {
  const std::string asnDb = File("GeoLite2-ASN.mmdb");
  const std::string countryDb = File("GeoLite2-Country.mmdb");
  WriteGeoDb(asnDb, {{.Cidr = "127.0.0.0/8", .Asn = 64496, .AsOrg = "Test AS"}}, "GeoLite2-ASN");
  WriteGeoDb(countryDb, {{.Cidr = "127.0.0.0/8", .Country = "DE"}}, "GeoLite2-Country");
  EXPECT_EQ(geo::GeoDatabase(asnDb).Type(), "GeoLite2-ASN");
  struct Case {
    const char* name;
    std::string country;
    std::string asn;
    std::string message;
  };
  const Case cases[] = {
      {"AsnAsCountry", asnDb, "",
       "cannot use the database " + asnDb +
           " as the country database: its type \"GeoLite2-ASN\" is that of an AS database"},
      {"CountryAsAsn", "", countryDb,
       "cannot use the database " + countryDb +
           " as the AS database: its type \"GeoLite2-Country\" is that of a country database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      geo::Places places(c.country, c.asn);
      ADD_FAILURE() << "opened";
    } catch (const geo::GeoDbError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  const geo::Places right(countryDb, asnDb);
  EXPECT_EQ(right.Lookup("127.0.0.1").Country, "DE");
  EXPECT_EQ(right.Lookup("127.0.0.1").Asn, 64496U);
}

// A database file cut or emptied in place while a run looks addresses up:
// a copy over it, a full disk. Run in a child of its own, so that a SIGBUS
// fails the test instead of ending it.
TEST_F(GeoDbTest, AFileCutInPlaceWhileOpenKillsNoLookUp) {
  struct Case {
    const char* name;
    std::string written;  // what the file holds after the cut
  };
  const Case cases[] = {{"Emptied", ""}, {"CopiedOverWithLess", std::string(100, 'x')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File("cut.mmdb");
    std::filesystem::copy_file(File("country.mmdb"), path,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EXIT(
        {
          const geo::Places places(path, "");
          bool found = places.Lookup("127.0.0.1").Country == "DE";
          // Cut the way a copy over it does: the same file, truncated and
          // written anew from its start.
          Folder->Write("cut.mmdb", c.written);
          for (const char* ip :
               {"127.0.0.1", "2001:db8::5", "192.0.2.7", "10.0.0.1", "255.255.255.255", "ffff::1"})
            (void)places.Lookup(ip);
          // The run goes on with the database as it was when opened.
          found = found && places.Lookup("127.0.0.1").Country == "DE" &&
                  places.Lookup("2001:db8::5").Country == "NL";
          std::_Exit(found ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace zentrelix::test
