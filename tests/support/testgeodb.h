// MaxMind DB files made at test time with Debian's MaxMind::DB::Writer
// (libmaxmind-db-writer-perl) for networks the tests choose: loopback and
// documentation ranges, never a downloaded file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentrelix::test {

struct GeoNetwork {
  std::string Cidr{};     // "127.0.0.0/8", "2001:db8::/32"
  std::string Country{};  // written as country → iso_code unless empty
  std::uint32_t Asn = 0;  // written with AsOrg unless 0
  std::string AsOrg{};
  // Written as the flat "country_code" of the freely licensed country files.
  bool FlatCountry = false;
};

// Writes the database to path with the metadata's database_type (a name no
// publisher uses, by default); throws std::runtime_error when the writer is
// missing or fails.
void WriteGeoDb(const std::string& path, const std::vector<GeoNetwork>& networks,
                const std::string& databaseType = "Zentrelix-Test");

// Why WriteGeoDb can't work here ("" when it can).
std::string GeoDbWriterUnavailable();

}  // namespace zentrelix::test
