// What the program does once before its window appears, and the few
// desktop details the window relies on.
#pragma once

#include <QFont>
#include <QIcon>
#include <QUrl>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "files/filelocations.h"

// The test address and marker a fresh installation checks against: a
// public page that is stable and small.
inline constexpr const char* kDefaultTestUrl = "http://example.com/";
inline constexpr const char* kDefaultMarker = "Example Domain";

// The arguments the program answers before anything else, without a
// display: --version and --help print their text to out and give the exit
// status. Anything else (the toolkit's own options) gives nothing.
std::optional<int> AnswerInfoArguments(int argc, const char* const* argv, std::FILE* out);

// Where the window of a program in programFolder keeps its files (see
// files::LocateFiles), with the settings folder made and the default
// settings file placed there when missing.
files::FileLocations PrepareFiles(std::string_view programFolder,
                                  const files::FileEnvironment& environment,
                                  std::string_view installedPrefix = files::kInstalledPrefix);

// The program's icon in every size it is drawn in, built into the program so
// that a build tree and an installed copy show the same.
QIcon ProgramIcon();

// Places a settings file with the setup defaults, the test address and the
// marker above in `folder` (ending with a separator) when none is there yet.
// A folder that can't be written is left alone: the window then runs on the
// defaults, and its close reports the folder.
void EnsureSettingsFile(const std::string& folder);

// Tahoma at 11 pixels (8 points at 96 dots per inch), which the control
// sizes were drawn for; the font of Debian's Wine package is used when the
// system knows no Tahoma, and FallbackWindowFont() when neither exists.
QFont WindowFont();

// Without Tahoma: the first narrow sans serif the system has whose captions
// fit the mode buttons at 11 pixels (DejaVu Sans Condensed, Liberation Sans
// Narrow, Liberation Sans, ...); the narrowest of those present when none
// fits, and the system's sans serif when none is present.
QFont FallbackWindowFont();

// The widest caption of the layout at its narrowest place: "SOCKS(4/5)",
// which shares the first row of the mode frame with "ALL".
inline constexpr const char* kWidestModeCaption = "SOCKS(4/5)";

// The page the link label opens. The project has no home page, so it is the
// README beside the program (a build tree) or in the documentation folder of
// an installed program, bin/../share/doc/zentrelix/README.md; an empty
// address when neither exists.
QUrl HomePageUrl(const std::string& programFolder);
