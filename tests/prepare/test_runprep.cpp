// The preparation of a run both front ends make: the configuration and the
// addresses it would fetch checked, then the databases looked up and opened.
#include "prepare/runprep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scopedvariable.h"
#include "support/tempdir.h"
#include "support/testgeodb.h"

namespace {

using zentrelix::test::GeoDbWriterUnavailable;
using zentrelix::test::ScopedVariable;
using zentrelix::test::TempDir;
using zentrelix::test::WriteGeoDb;

RunConfig SiteRun() {
  RunConfig config;
  config.TestUrl = "http://127.0.0.1:9/";
  config.Marker = "m";
  return config;
}

// What the test address and the judges may be: an http or https URL that
// names a host, with a port of 1 to 65535 when it gives one.
TEST(WebAddressFault, OnlyHttpAndHttpsAddressesWithAHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com/", ""},
      {"HTTPS://example.com", ""},
      {"http://u:p@w@127.0.0.1:8080/x?y", ""},
      {"http://u:pa?ss@127.0.0.1:8080/", ""},
      {"https://u:pa#ss@[::1]/", ""},
      {"http://h:80?x", "has a port that is not 1 to 65535"},
      {"https://[::1]:8443/", ""},
      {"http://[::1]/", ""},
      {"http://h:65535", ""},
      {"ftp://example.com/", "is not an http:// or https:// URL"},
      {"example.com", "is not an http:// or https:// URL"},
      {"notaurl", "is not an http:// or https:// URL"},
      {"", "is not an http:// or https:// URL"},
      {"http:/example.com/", "is not an http:// or https:// URL"},
      {"http://", "names no host"},
      {"http:///path", "names no host"},
      {"http://user:pass@/", "names no host"},
      {"http://:8080/", "names no host"},
      {"http://[]:80/", "names no host"},
      {"http://h:0/", "has a port that is not 1 to 65535"},
      {"http://h:65536/", "has a port that is not 1 to 65535"},
      {"http://h:/", "has a port that is not 1 to 65535"},
      {"http://h:8o/", "has a port that is not 1 to 65535"},
      {"http://[::1/", "has a [ without its ] around the host"},
      {"http://[::1]x/", "has text after the ] of its host"},
  };
  for (const auto& [url, fault] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(WebAddressFault(url), fault);
  }
}

// The configuration's faults come first, in CheckRunConfig's order; the
// window's run without workers goes ahead, the command line's does not.
TEST(PrepareRun, TheConfigurationIsCheckedFirstByTheFrontEndsRules) {
  RunConfig config = SiteRun();
  config.Threads = 0;
  config.TimeoutMs = 0;
  config.TestUrl = "ftp://x";
  bool ownChecked = false;
  RunPrepRules rules;
  rules.OwnChecks = [&](const RunPrep&) { ownChecked = true; };

  RunPrep prep = PrepareRun(config, rules);
  ASSERT_TRUE(prep.Fault);
  EXPECT_EQ(prep.Fault->What, RunPrepFault::Kind::Config);
  EXPECT_EQ(prep.Fault->Config, RunConfigFault::ThreadsBelowOne);

  rules.WorkersMayBeNone = true;
  prep = PrepareRun(config, rules);
  ASSERT_TRUE(prep.Fault);
  EXPECT_EQ(prep.Fault->What, RunPrepFault::Kind::Config);
  EXPECT_EQ(prep.Fault->Config, RunConfigFault::TimeoutBelowOne);
  EXPECT_FALSE(ownChecked) << "a refused configuration goes no further";

  config.TimeoutMs = 1;
  config.TestUrl = SiteRun().TestUrl;
  prep = PrepareRun(config, rules);
  EXPECT_FALSE(prep.Fault);
  EXPECT_TRUE(ownChecked);
  EXPECT_EQ(prep.Config.Threads, 0);
}

// The test address when the run fetches it (or the operator named it), and
// every judge, must be an http or https URL with a host.
TEST(PrepareRun, TheAddressesTheRunFetchesAreWebAddresses) {
  struct Row {
    const char* name;
    const char* testUrl;
    const char* judges;
    bool named;
    std::optional<RunPrepFault::Kind> kind;
    const char* address;
    const char* reason;
  };
  const Row rows[] = {
      {"FtpTestAddress", "ftp://x", "", false, RunPrepFault::Kind::TestAddress, "ftp://x",
       "is not an http:// or https:// URL"},
      {"NoHost", "http://:80/", "", false, RunPrepFault::Kind::TestAddress, "http://:80/",
       "names no host"},
      {"TestAddressBesideAJudge", "ftp://x", "https://127.0.0.1:9/", false, std::nullopt, "", ""},
      {"NamedBesideAJudge", "ftp://x", "https://127.0.0.1:9/", true,
       RunPrepFault::Kind::TestAddress, "ftp://x", "is not an http:// or https:// URL"},
      {"SecondJudge", "", "https://127.0.0.1:9/ ftp://u:p@j/", false, RunPrepFault::Kind::Judge,
       "ftp://u:p@j/", "is not an http:// or https:// URL"},
      {"JudgePort", "", "http://127.0.0.1:0/", false, RunPrepFault::Kind::Judge,
       "http://127.0.0.1:0/", "has a port that is not 1 to 65535"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunConfig config = SiteRun();
    config.TestUrl = row.testUrl;
    config.JudgeUrl = row.judges;
    // Not opened: an address's fault comes before the databases.
    config.GeoDb = "/nonexistent/zentrelix-country.mmdb";
    RunPrepRules rules;
    rules.TestAddressNamed = row.named;
    const RunPrep prep = PrepareRun(config, rules);
    if (!row.kind) {
      EXPECT_TRUE(prep.Fault && prep.Fault->What == RunPrepFault::Kind::Database);
      continue;
    }
    ASSERT_TRUE(prep.Fault);
    EXPECT_EQ(prep.Fault->What, *row.kind);
    EXPECT_EQ(prep.Fault->Address, row.address);
    EXPECT_EQ(prep.Fault->Reason, row.reason);
    EXPECT_EQ(prep.Places, nullptr);
  }
}

// A folder on the search path that every user may write: the files planted
// there are passed over and said once, and the front end's own checks see
// what was passed over before anything is opened.
TEST(PrepareRun, DatabasesPlantedInAFolderEveryUserMayWriteArePassedOver) {
  TempDir dir;
  const std::string shared = dir.File("shared");
  dir.Write("shared/GeoLite2-Country.mmdb", "planted");
  dir.Write("shared/GeoLite2-ASN.mmdb", "planted");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const ScopedVariable search("ZENTRELIX_GEO_DIRS", shared);
  const std::vector<std::string> told{"not looking for databases in " + shared +
                                      "/: every user may write to it"};
  std::vector<std::string> seen;
  RunPrepRules rules;
  rules.OwnChecks = [&](const RunPrep& prep) { seen = prep.PassedOver; };

  const RunPrep prep = PrepareRun(SiteRun(), rules);
  EXPECT_FALSE(prep.Fault);
  EXPECT_EQ(prep.PassedOver, told);
  EXPECT_EQ(seen, told);
  EXPECT_EQ(prep.Config.GeoDb, "");
  EXPECT_EQ(prep.Config.AsnDb, "");
  EXPECT_EQ(prep.Places, nullptr);
}

// What the front end throws from its own checks stops the preparation
// before a database is opened.
TEST(PrepareRun, TheFrontEndsOwnRefusalComesBeforeTheDatabases) {
  RunConfig config = SiteRun();
  config.GeoDb = "/nonexistent/zentrelix-country.mmdb";
  RunPrepRules rules;
  rules.OwnChecks = [](const RunPrep&) { throw std::invalid_argument("own refusal"); };
  EXPECT_THROW(PrepareRun(config, rules), std::invalid_argument);
}

TEST(PrepareRun, DatabasesAreOpenedOrTheirReasonStopsTheRun) {
  if (const std::string why = GeoDbWriterUnavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string countryDb = dir.File("GeoLite2-Country.mmdb");
  const std::string asnDb = dir.File("GeoLite2-ASN.mmdb");
  WriteGeoDb(countryDb, {{.Cidr = "127.0.0.0/8", .Country = "DE"}}, "GeoLite2-Country");
  WriteGeoDb(asnDb, {{.Cidr = "127.0.0.0/8", .Asn = 64496, .AsOrg = "Net"}}, "GeoLite2-ASN");
  const std::string missing = dir.File("missing.mmdb");

  RunConfig config = SiteRun();
  config.GeoDb = countryDb;
  config.AsnDb = asnDb;
  RunPrep prep = PrepareRun(config);
  ASSERT_FALSE(prep.Fault) << prep.Fault->Reason;
  ASSERT_NE(prep.Places, nullptr);
  EXPECT_EQ(prep.Places->Lookup("127.0.0.1").Country, "DE");
  EXPECT_EQ(prep.Places->Lookup("127.0.0.1").Asn, 64496u);

  // An AS database given as the country one would answer no country.
  config.GeoDb = asnDb;
  prep = PrepareRun(config);
  ASSERT_TRUE(prep.Fault);
  EXPECT_EQ(prep.Fault->What, RunPrepFault::Kind::Database);
  EXPECT_NE(prep.Fault->Reason.find(asnDb), std::string::npos) << prep.Fault->Reason;
  EXPECT_NE(prep.Fault->Reason.find("\"GeoLite2-ASN\""), std::string::npos) << prep.Fault->Reason;
  EXPECT_EQ(prep.Places, nullptr);

  config.GeoDb = countryDb;
  config.AsnDb = missing;
  prep = PrepareRun(config);
  ASSERT_TRUE(prep.Fault);
  EXPECT_EQ(prep.Fault->What, RunPrepFault::Kind::Database);
  EXPECT_NE(prep.Fault->Reason.find(missing), std::string::npos) << prep.Fault->Reason;
  EXPECT_EQ(prep.Places, nullptr);
}

}  // namespace
