/*
 * Decides from a program folder and three environment values where settings and results go, and
 * creates such folders on request. ProcessEnvironment gathers the values, LocateFiles turns them
 * into paths by text work alone, and CreateFolder is the one step that changes the disk, so a
 * caller runs it before writing to a folder that may be missing.
 */
#include "files/filelocations.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace files {

namespace {

// Trailing separators go first, because normalising keeps one as an empty last component; a lone
// "/" stays. "/opt/x/../y//" becomes "/opt/y".
std::filesystem::path Normal(std::string_view text) {
  std::string trimmed(text);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return std::filesystem::path(trimmed).lexically_normal();
}

std::string WithSeparator(std::string text) {
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

bool IsAbsolute(std::string_view text) { return !text.empty() && text.front() == '/'; }

// base/zentrelix/, where base is the variable when it is usable and
// home/fallback when not.
std::string UserFolder(const std::string& variable, const std::string& home,
                       std::string_view fallback) {
  // With an empty variable and home "/home/u", the fallback ".config" gives
  // "/home/u/.config/zentrelix/".
  std::string base = IsAbsolute(variable) ? variable : WithSeparator(home) + std::string(fallback);
  return WithSeparator(WithSeparator(std::move(base)) + std::string(kUserFolderName));
}

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

bool IsInstalledFolder(std::string_view programFolder, std::string_view installedPrefix) {
  // A relative folder can't be placed under the prefix, so it counts as not installed.
  if (!IsAbsolute(programFolder) || !IsAbsolute(installedPrefix)) return false;
  const std::filesystem::path folder = Normal(programFolder);
  const std::filesystem::path prefix = Normal(installedPrefix);
  // Whole components only: /usrlocal is not under /usr.
  auto at = folder.begin();
  for (const auto& part : prefix) {
    // Trimming doesn't rule this out: "/usr/." normalises to "/usr/", which ends in an empty part.
    if (part.empty()) continue;  // a trailing separator
    if (at == folder.end() || *at != part) return false;
    ++at;
  }
  return true;
}

FileLocations PortableLocations(std::string_view programFolder) {
  const std::string folder = WithSeparator(std::string(programFolder));
  return {folder, folder, folder, false};
}

FileLocations LocateFiles(std::string_view programFolder, const FileEnvironment& environment,
                          std::string_view installedPrefix) {
  if (!IsInstalledFolder(programFolder, installedPrefix)) return PortableLocations(programFolder);
  // Never a relative folder: it would move with the current directory.
  const std::string home = IsAbsolute(environment.home) ? environment.home : std::string("/");
  FileLocations places;
  places.programFolder = WithSeparator(std::string(programFolder));
  places.settingsFolder = UserFolder(environment.xdgConfigHome, home, ".config");
  places.resultFolder = UserFolder(environment.xdgDataHome, home, ".local/share");
  places.installed = true;
  return places;
}

FileEnvironment ProcessEnvironment() {
  FileEnvironment environment;
  environment.xdgConfigHome = Variable("XDG_CONFIG_HOME");
  environment.xdgDataHome = Variable("XDG_DATA_HOME");
  environment.home = Variable("HOME");
  if (environment.home.empty()) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size, hence the fallback.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
      // Copied here because pw_dir points into buffer, which ends with this block.
      environment.home = found->pw_dir;
    }
  }
  return environment;
}

bool CreateFolder(std::string_view folder) {
  const std::filesystem::path target = Normal(folder);
  std::filesystem::path step;
  for (const auto& part : target) {
    step /= part;
    // EEXIST also comes back when a plain file is in the way, so the directory test at the end
    // gives the answer, not this loop.
    if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  std::error_code ec;
  return std::filesystem::is_directory(target, ec);
}

}  // namespace files
