/*
 * Turns a database setting into a file path. The short GeoDbPath collects the process's folders
 * through GeoDbFolders and hands them to the long one, which tests folder and name pairs on disk
 * until one is a regular file. Nothing is opened or read here.
 */
#include "files/geodbsearch.h"

#include <sys/stat.h>

#include <cstdlib>

#include "files/settings.h"

namespace files {

namespace {

std::string WithSeparator(std::string text) {
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

// stat follows symbolic links, so a link to a regular file counts too.
bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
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
                      const std::vector<std::string>& folders) {
  if (setting == kGeoDbOff) return {};
  // A named file is returned without a look at the disk, even if it doesn't exist.
  if (!setting.empty()) return std::string(setting);
  const auto& names = role == GeoDbRole::Country ? kCountryDbNames : kAsnDbNames;
  // Folders outrank names: the last name in the first folder wins over the first name in the
  // second.
  for (const std::string& folder : folders)
    for (const std::string_view name : names)
      if (const std::string path = folder + std::string(name); IsRegularFile(path)) return path;
  return {};
}

std::string GeoDbPath(std::string_view setting, GeoDbRole role) {
  // A filled setting needs no folders, so the environment and user database are left alone.
  if (!setting.empty()) return GeoDbPath(setting, role, {});
  const char* geoDirs = std::getenv(kGeoDirsVariable);
  return GeoDbPath(
      setting, role,
      GeoDbFolders(ProcessEnvironment(), ProgramFolder(),
                   geoDirs != nullptr ? std::optional<std::string>(geoDirs) : std::nullopt));
}

}  // namespace files
