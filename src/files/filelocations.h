// Where the window keeps its settings file and its result files.
//
// A program that runs from its build folder or from a copy the operator
// carries around keeps everything beside itself. A program installed under
// /usr (by the package, or by an install to /usr or /usr/local) must never
// write there: it keeps the settings in the user's configuration folder and
// the result files in the user's data folder, as the XDG base directories
// name them:
//
//   settings      $XDG_CONFIG_HOME/zentrelix/ztsettings.ini  (~/.config/zentrelix/)
//   result files  $XDG_DATA_HOME/zentrelix/http.txt, ...      (~/.local/share/zentrelix/)
//
// The decision goes by the program's folder alone, not by whether it can be
// written: root can write under /usr, and still must not.
#pragma once

#include <string>
#include <string_view>

namespace files {

// The tree an installed program lives in.
inline constexpr std::string_view kInstalledPrefix = "/usr";
// The program's own folder inside the user's configuration and data folders.
inline constexpr std::string_view kUserFolderName = "zentrelix";

// The variables the decision reads; an empty text stands for an unset one.
struct FileEnvironment {
  std::string xdgConfigHome;
  std::string xdgDataHome;
  // The user's home folder: $HOME, or the user database's entry when unset.
  std::string home;
};

// Every folder ends with a separator.
struct FileLocations {
  std::string programFolder;   // the program file's folder
  std::string settingsFolder;  // holds ztsettings.ini
  std::string resultFolder;    // holds http.txt, socks4.txt, socks5.txt
  bool installed = false;
};

// True when programFolder lies in installedPrefix or below it. The paths are
// compared as written, after "." and ".." are resolved.
bool IsInstalledFolder(std::string_view programFolder,
                       std::string_view installedPrefix = kInstalledPrefix);

// Everything in programFolder.
FileLocations PortableLocations(std::string_view programFolder);

// The places for a program in programFolder: PortableLocations, or the
// user's folders when the program is installed. A relative XDG variable is
// ignored, as the XDG base directories ask; without a home the root folder
// stands in for it. Reads nothing from the file system.
FileLocations LocateFiles(std::string_view programFolder, const FileEnvironment& environment,
                          std::string_view installedPrefix = kInstalledPrefix);

// The variables of this process.
FileEnvironment ProcessEnvironment();

// Creates folder and the folders above it that are missing, each private to
// the user (0700) as the XDG base directories ask; folders that exist are
// left as they are. False when the folder is not there afterwards; the
// write that follows then reports the failure with its own message.
bool CreateFolder(std::string_view folder);

}  // namespace files
