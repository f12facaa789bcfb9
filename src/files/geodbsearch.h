// Where a run finds its country and AS databases when the settings and the
// command line name none.
//
// Folders, in this order: the user's data folder ($XDG_DATA_HOME/zentrelix/,
// ~/.local/share/zentrelix/), /usr/share/GeoIP/, /var/lib/GeoIP/ and the
// program's own folder for a copy carried around. In each, the names below
// are tried in their order. ZENTRELIX_GEO_DIRS, when set, replaces the
// folders (separated by ':'; empty: no search at all).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/filelocations.h"

namespace files {

enum class GeoDbRole { Country, Asn };

// The freely licensed files the install script fetches come first, then the
// names other publishers give theirs.
inline constexpr std::array<std::string_view, 3> kCountryDbNames{
    "geo-whois-asn-country.mmdb", "GeoLite2-Country.mmdb", "dbip-country-lite.mmdb"};
inline constexpr std::array<std::string_view, 3> kAsnDbNames{
    "ip-location-db-asn.mmdb", "GeoLite2-ASN.mmdb", "dbip-asn-lite.mmdb"};

// A setting of this value switches the database off, search included.
inline constexpr std::string_view kGeoDbOff = "none";
inline constexpr const char* kGeoDirsVariable = "ZENTRELIX_GEO_DIRS";

// The folders searched, each ending with a separator. geoDirs is the
// variable's value, nullopt when it is unset.
//
// A folder or a file that another user (root aside) owns, or that every
// user may write, is passed over: another user could put a database there
// that decides every country of the run.
std::vector<std::string> GeoDbFolders(const FileEnvironment& environment,
                                      std::string_view programFolder,
                                      const std::optional<std::string>& geoDirs);

// The database file a setting stands for: "" when it is "none", the setting
// itself when it names a file, and for an empty setting the first of the
// role's names found in the folders ("" when none is there). Each folder or
// file the search passed over adds a sentence to passedOver, when given,
// unless it holds that sentence already: one list for both roles tells each
// once.
std::string GeoDbPath(std::string_view setting, GeoDbRole role,
                      const std::vector<std::string>& folders,
                      std::vector<std::string>* passedOver = nullptr);

// GeoDbPath with the folders of this process.
std::string GeoDbPath(std::string_view setting, GeoDbRole role,
                      std::vector<std::string>* passedOver = nullptr);

}  // namespace files
