#include "geo/geodb.h"

#include <fcntl.h>
#include <maxminddb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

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

// A descriptor closed when the object goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : FFd(fd) {}
  ~OwnedFd() {
    if (FFd >= 0) ::close(FFd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int Get() const { return FFd; }
  int Release() { return std::exchange(FFd, -1); }

 private:
  int FFd;
};

constexpr std::size_t kCopyChunk = 1 << 20;

// The bytes of the file at path, as they are now, in memory of the
// process's own that nothing else can shrink: *fd receives its descriptor.
// 0 or the errno of the step that failed. A database mapped from its file
// kills the process with SIGBUS when the file is cut or emptied under it (a
// copy over it, a full disk); the copy keeps answering as the file was.
int PrivateCopy(const std::string& path, int* fd) {
  const OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return errno;
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  // A device or a pipe has no end to read to.
  if (!S_ISREG(info.st_mode)) return EINVAL;
  OwnedFd copy(::memfd_create("zentrelix-geodb", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.Get() < 0) return errno;
  std::vector<char> chunk(kCopyChunk);
  // The size seen at the start bounds the copy: a file that grows while
  // it is read is taken as it was.
  auto left = static_cast<std::size_t>(info.st_size);
  while (left > 0) {
    const ssize_t got = ::read(file.Get(), chunk.data(), std::min(left, chunk.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;  // cut while read: the library's check tells
    for (ssize_t put = 0; put < got;) {
      const ssize_t n =
          ::write(copy.Get(), chunk.data() + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      put += n;
    }
    left -= static_cast<std::size_t>(got);
  }
  // Sealed, not even this process can change it any more.
  (void)::fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  *fd = copy.Release();
  return 0;
}

[[noreturn]] void ThrowCannotOpen(const std::string& path, const std::string& reason) {
  throw GeoDbError("cannot open the database " + path + ": " + reason);
}

}  // namespace

GeoDatabase::GeoDatabase(const std::string& path, GeoDbHolding holding)
    : FHandle(std::make_unique<Handle>()) {
  int copyFd = -1;
  if (holding == GeoDbHolding::PrivateCopy) {
    if (const int error = PrivateCopy(path, &copyFd)) ThrowCannotOpen(path, std::strerror(error));
  }
  const OwnedFd copy(copyFd);
  // The library opens a database by name only; the copy's name is the
  // process's own for its descriptor.
  const std::string openedName =
      copy.Get() >= 0 ? "/proc/self/fd/" + std::to_string(copy.Get()) : path;
  errno = 0;
  const int status = MMDB_open(openedName.c_str(), MMDB_MODE_MMAP, &FHandle->Db);
  if (status == MMDB_SUCCESS) return;
  const int systemError = errno;
  std::string reason = MMDB_strerror(status);
  if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && systemError != 0)
    reason += " (" + std::string(std::strerror(systemError)) + ")";
  ThrowCannotOpen(path, reason);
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

std::string GeoDatabase::Type() const {
  const char* type = FHandle->Db.metadata.database_type;
  return type != nullptr ? std::string(type) : std::string();
}

GeoDbContent ContentOfType(std::string_view databaseType) {
  std::vector<std::string> words;
  for (std::string_view rest = databaseType; !rest.empty();) {
    const std::size_t end = rest.find_first_of("- .");
    if (end != 0) words.push_back(LowerAsciiText(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  while (!words.empty() && (words.back() == "lite" || words.back() == "mmdb")) words.pop_back();
  if (words.empty()) return GeoDbContent::Unknown;
  if (words.back() == "country" || words.back() == "city") return GeoDbContent::Countries;
  if (words.back() == "asn" || words.back() == "isp") return GeoDbContent::Networks;
  return GeoDbContent::Unknown;
}

namespace {

// Refuses a database whose type says it holds the other kind, naming the
// file and its type.
void CheckContent(const GeoDatabase& database, const std::string& path, GeoDbContent wanted) {
  const GeoDbContent content = ContentOfType(database.Type());
  if (content == GeoDbContent::Unknown || content == wanted) return;
  const bool countries = wanted == GeoDbContent::Countries;
  throw GeoDbError("cannot use the database " + path + " as the " + (countries ? "country" : "AS") +
                   " database: its type \"" + database.Type() + "\" is that of " +
                   (countries ? "an AS" : "a country") + " database");
}

}  // namespace

Places::Places(const std::string& countryPath, const std::string& asnPath) {
  if (!countryPath.empty()) {
    FCountry = std::make_unique<GeoDatabase>(countryPath);
    CheckContent(*FCountry, countryPath, GeoDbContent::Countries);
  }
  if (!asnPath.empty()) {
    FAsn = std::make_unique<GeoDatabase>(asnPath);
    CheckContent(*FAsn, asnPath, GeoDbContent::Networks);
  }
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
