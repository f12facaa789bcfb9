#include "files/geodbsearch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "files/settings.h"

namespace files {

namespace {

std::string WithSeparator(std::string text) {
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

// Why another user could have put or changed what is at a path; "" when
// only the process itself or root could have.
std::string WhyUntrusted(const struct stat& info) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0)
    return "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  if ((info.st_mode & S_IWOTH) != 0) return "every user may write to it";
  return {};
}

void PassOver(std::vector<std::string>* passedOver, std::string sentence) {
  if (passedOver == nullptr) return;
  if (std::find(passedOver->begin(), passedOver->end(), sentence) == passedOver->end())
    passedOver->push_back(std::move(sentence));
}

}  // namespace

std::vector<std::string> GeoDbFolders(const FileEnvironment& environment,
                                      std::string_view programFolder,
                                      const std::optional<std::string>& geoDirs) {
  std::vector<std::string> folders;
  // A set but empty variable returns no folders, which ends the search before it starts.
  if (geoDirs) {
    std::string_view rest = *geoDirs;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // Without a colon left, substr takes the whole rest. ":/a::/b" yields "/a/" and "/b/", the
      // empty pieces being skipped.
      const std::string_view folder = rest.substr(0, colon);
      if (!folder.empty()) folders.push_back(WithSeparator(std::string(folder)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return folders;
  }
  // The user's data folder is where an installed program keeps its result
  // files, whatever the program's own folder.
  folders.push_back(LocateFiles(kInstalledPrefix, environment).resultFolder);
  folders.emplace_back("/usr/share/GeoIP/");
  folders.emplace_back("/var/lib/GeoIP/");
  if (!programFolder.empty()) folders.push_back(WithSeparator(std::string(programFolder)));
  return folders;
}

std::string GeoDbPath(std::string_view setting, GeoDbRole role,
                      const std::vector<std::string>& folders,
                      std::vector<std::string>* passedOver) {
  if (setting == kGeoDbOff) return {};
  if (!setting.empty()) return std::string(setting);
  const auto& names = role == GeoDbRole::Country ? kCountryDbNames : kAsnDbNames;
  for (const std::string& folder : folders) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (const std::string why = WhyUntrusted(info); !why.empty()) {
      PassOver(passedOver, "not looking for databases in " + folder + ": " + why);
      continue;
    }
    for (const std::string_view name : names) {
      const std::string path = folder + std::string(name);
      if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (const std::string why = WhyUntrusted(info); !why.empty()) {
        PassOver(passedOver, "not using the database " + path + ": " + why);
        continue;
      }
      return path;
    }
  }
  return {};
}

std::string GeoDbPath(std::string_view setting, GeoDbRole role,
                      std::vector<std::string>* passedOver) {
  if (!setting.empty()) return GeoDbPath(setting, role, std::vector<std::string>{});
  const char* geoDirs = std::getenv(kGeoDirsVariable);
  return GeoDbPath(
      setting, role,
      GeoDbFolders(ProcessEnvironment(), ProgramFolder(),
                   geoDirs != nullptr ? std::optional<std::string>(geoDirs) : std::nullopt),
      passedOver);
}

}  // namespace files
