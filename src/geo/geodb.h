// Where an address is, from MaxMind DB files read offline: its country and
// its network (the AS number and the organisation behind it).
//
// A country database answers with the ISO 3166 code of the address's
// country, under "country" → "iso_code" or, in the freely licensed files
// that carry nothing else, under "country_code". An AS database answers
// with "autonomous_system_number" and "autonomous_system_organization".
// One file may hold both.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace geo {

// A database that can't be used, with its path and the library's reason.
class GeoDbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a database knows of one address; empty fields for what it does not.
struct Place {
  std::string Country;  // "DE"
  std::uint32_t Asn = 0;
  std::string AsOrg;
};

// What a database's type says it holds.
enum class GeoDbContent { Countries, Networks, Unknown };

// From the metadata's database_type, by its last word ("Lite" and "mmdb"
// aside): "country" and "city" hold countries ("GeoLite2-Country",
// "DBIP-City-Lite", "geo-whois-asn-country"), "asn" and "isp" networks
// ("GeoLite2-ASN", "ip-location-db-asn", "GeoIP2-ISP"). Any other type (one
// that holds both, a publisher's own) is not told.
GeoDbContent ContentOfType(std::string_view databaseType);

// How an opened database is held. A run reads the file whole into memory
// of the process's own at the start, so that a file cut or emptied while
// it looks addresses up (a copy over it, a full disk) changes nothing for
// it. A file mapped as it is shares the system's cache but kills the
// process with SIGBUS when it is cut under it: the benchmark's peer.
enum class GeoDbHolding { PrivateCopy, MappedFile };

// One opened database. Look-ups may run on any number of threads at once.
class GeoDatabase {
 public:
  // Throws GeoDbError when the file can't be opened or is no database.
  explicit GeoDatabase(const std::string& path, GeoDbHolding holding = GeoDbHolding::PrivateCopy);
  ~GeoDatabase();
  GeoDatabase(const GeoDatabase&) = delete;
  GeoDatabase& operator=(const GeoDatabase&) = delete;

  // An empty Place for an address the database does not hold, and for a
  // text that is no IP address.
  Place Lookup(std::string_view ip) const;

  // The metadata's database_type ("GeoLite2-Country").
  std::string Type() const;

 private:
  struct Handle;
  std::unique_ptr<Handle> FHandle;
};

// The country database and the AS database of a run, each optional.
class Places {
 public:
  // Opens the files given ("" for none); throws GeoDbError, also for a
  // file whose type says it holds the other kind: an AS database given as
  // the country one answers no country, and a filter on countries would
  // keep nothing.
  Places(const std::string& countryPath, const std::string& asnPath);

  bool Empty() const { return !FCountry && !FAsn; }
  // The country from the country database, the network from the AS one.
  Place Lookup(std::string_view ip) const;

 private:
  std::unique_ptr<GeoDatabase> FCountry;
  std::unique_ptr<GeoDatabase> FAsn;
};

// "de, NL" as {"DE", "NL"}: ISO 3166 codes split at commas, trimmed and in
// capitals, empty items dropped.
std::vector<std::string> CountryList(std::string_view text);

}  // namespace geo
