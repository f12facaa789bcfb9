#include "geo/geodb.h"

#include <maxminddb.h>

#include <cerrno>
#include <cstring>

#include "common/ascii.h"
#include "common/text.h"

namespace geo {

struct GeoDatabase::Handle {
  MMDB_s Db{};
};

namespace {

// The value at the path in the entry, as text or number; nothing when the
// entry holds none or one of another type.
std::string StringAt(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING)
    return {};
  return std::string(data.utf8_string, data.data_size);
}

std::uint32_t NumberAt(MMDB_entry_s& entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(&entry, &data, path) != MMDB_SUCCESS || !data.has_data) return 0;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    default:
      return 0;
  }
}

}  // namespace

GeoDatabase::GeoDatabase(const std::string& path) : FHandle(std::make_unique<Handle>()) {
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &FHandle->Db);
  if (status == MMDB_SUCCESS) return;
  const int systemError = errno;
  std::string reason = MMDB_strerror(status);
  if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && systemError != 0)
    reason += " (" + std::string(std::strerror(systemError)) + ")";
  throw GeoDbError("cannot open the database " + path + ": " + reason);
}

GeoDatabase::~GeoDatabase() { MMDB_close(&FHandle->Db); }

Place GeoDatabase::Lookup(std::string_view ip) const {
  const std::string text(ip);
  int addressError = 0;
  int dbError = MMDB_SUCCESS;
  MMDB_lookup_result_s result =
      MMDB_lookup_string(&FHandle->Db, text.c_str(), &addressError, &dbError);
  Place place;
  if (addressError != 0 || dbError != MMDB_SUCCESS || !result.found_entry) return place;
  static const char* const kIsoCode[] = {"country", "iso_code", nullptr};
  static const char* const kCountryCode[] = {"country_code", nullptr};
  static const char* const kAsn[] = {"autonomous_system_number", nullptr};
  static const char* const kAsOrg[] = {"autonomous_system_organization", nullptr};
  place.Country = StringAt(result.entry, kIsoCode);
  if (place.Country.empty()) place.Country = StringAt(result.entry, kCountryCode);
  place.Asn = NumberAt(result.entry, kAsn);
  place.AsOrg = StringAt(result.entry, kAsOrg);
  return place;
}

Places::Places(const std::string& countryPath, const std::string& asnPath) {
  if (!countryPath.empty()) FCountry = std::make_unique<GeoDatabase>(countryPath);
  if (!asnPath.empty()) FAsn = std::make_unique<GeoDatabase>(asnPath);
}

Place Places::Lookup(std::string_view ip) const {
  Place place;
  if (ip.empty()) return place;
  if (FCountry) place.Country = FCountry->Lookup(ip).Country;
  if (FAsn) {
    Place network = FAsn->Lookup(ip);
    place.Asn = network.Asn;
    place.AsOrg = std::move(network.AsOrg);
  }
  return place;
}

std::vector<std::string> CountryList(std::string_view text) {
  std::vector<std::string> codes;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string code = UpperAsciiText(Trim(text.substr(0, comma)));
    if (!code.empty()) codes.push_back(code);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return codes;
}

}  // namespace geo
