#include "app/startup.h"

#include <QApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QStyle>
#include <filesystem>
#include <system_error>

#include "common/version.h"
#include "files/errors.h"
#include "files/inifile.h"
#include "files/settings.h"

namespace {

constexpr const char* kUsage =
    "usage: zentrelix [--version] [--help] [Qt options]\n"
    "\n"
    "Opens the Zentrelix proxy checker window. Its settings (ztsettings.ini) and\n"
    "result files (http.txt, socks4.txt, socks5.txt) are kept beside the program;\n"
    "a program installed under /usr keeps them in $XDG_CONFIG_HOME/zentrelix/\n"
    "(~/.config/zentrelix/) and $XDG_DATA_HOME/zentrelix/ (~/.local/share/zentrelix/).\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     this text\n";

// The sizes drawn for the icon; a desktop scales the nearest one.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

constexpr const char* kFontFamily = "Tahoma";
constexpr int kFontPixels = 11;
// Where Debian's fonts-wine puts its Tahoma, outside the fontconfig paths.
constexpr const char* kWineTahoma = "/usr/share/wine/fonts/tahoma.ttf";

// Narrow sans serifs of the common distributions, best first; the ordinary
// sans serifs set "SOCKS(4/5)" too wide for its place.
constexpr const char* kFallbackFamilies[] = {
    "DejaVu Sans Condensed", "Liberation Sans Narrow",
    "Arial Narrow",          "Nimbus Sans Narrow",
    "Liberation Sans",       "Arial",
    "Nimbus Sans",           "FreeSans",
};

// The mode frame's layout (see the window's controls).
constexpr int kModeFrameWidth = 124;
constexpr int kSharedRowLeft = 43;
constexpr int kFrameBorder = 1;
constexpr int kCaptionMargin = 2;  // so the caption does not touch the frame

}  // namespace

std::optional<int> AnswerInfoArguments(int argc, const char* const* argv, std::FILE* out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--version") {
      std::fprintf(out, "zentrelix %s\n", kZentrelixVersion);
      return 0;
    }
    if (arg == "--help") {
      std::fputs(kUsage, out);
      return 0;
    }
  }
  return std::nullopt;
}

files::FileLocations PrepareFiles(std::string_view programFolder,
                                  const files::FileEnvironment& environment,
                                  std::string_view installedPrefix) {
  files::FileLocations places = files::LocateFiles(programFolder, environment, installedPrefix);
  // Only the user's own folder needs making; the program's folder exists.
  if (places.installed) files::CreateFolder(places.settingsFolder);
  EnsureSettingsFile(places.settingsFolder);
  return places;
}

QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : kIconSizes) {
    icon.addFile(QStringLiteral(":/icons/zentrelix-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

void EnsureSettingsFile(const std::string& folder) {
  const std::string path = files::SettingsPath(folder);
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return;
  const files::IniFile ini(path);
  // The file a first reading would find without one: the same defaults.
  const files::Settings defaults;
  try {
    ini.WriteString(files::kSectionSetup, files::kKeyThreads, defaults.threads);
    ini.WriteString(files::kSectionSetup, files::kKeyTimeout, defaults.timeout);
    ini.WriteString(files::kSectionSetup, files::kKeyError, defaults.error);
    ini.WriteInteger(files::kSectionSetup, files::kKeyChType, static_cast<int>(defaults.run.Mode));
    ini.WriteString(files::kSectionCheck, files::kKeyCiteUrl, kDefaultTestUrl);
    ini.WriteString(files::kSectionCheck, files::kKeyCiteUrlData, kDefaultMarker);
  } catch (const files::FileError&) {
    // Reported by the window when it writes its settings at close.
  }
}

QFont FallbackWindowFont() {
  // Room for the caption's text where the mode frame (124 pixels wide, its
  // second-row button at 43) ends: what the frame's border, the round mark
  // and the gap after it leave.
  const QStyle* style = QApplication::style();
  const int mark = style != nullptr ? style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
                                          style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing)
                                    : 19;
  const int room = kModeFrameWidth - kSharedRowLeft - 2 * kFrameBorder - kCaptionMargin - mark;
  const QString caption = QString::fromLatin1(kWidestModeCaption);

  QFont narrowest;
  int narrowestWidth = -1;
  for (const char* family : kFallbackFamilies) {
    if (!QFontDatabase::hasFamily(QString::fromLatin1(family))) continue;
    QFont candidate(QString::fromLatin1(family));
    candidate.setPixelSize(kFontPixels);
    const int width = QFontMetrics(candidate).horizontalAdvance(caption);
    if (width <= room) return candidate;
    if (narrowestWidth < 0 || width < narrowestWidth) {
      narrowest = candidate;
      narrowestWidth = width;
    }
  }
  if (narrowestWidth >= 0) return narrowest;
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(kFontPixels);
  return font;
}

QFont WindowFont() {
  if (!QFontDatabase::hasFamily(QString::fromLatin1(kFontFamily)) &&
      QFileInfo::exists(QString::fromLatin1(kWineTahoma))) {
    QFontDatabase::addApplicationFont(QString::fromLatin1(kWineTahoma));
  }
  if (!QFontDatabase::hasFamily(QString::fromLatin1(kFontFamily))) return FallbackWindowFont();
  QFont font(QString::fromLatin1(kFontFamily));
  font.setPixelSize(kFontPixels);
  return font;
}

QUrl HomePageUrl(const std::string& programFolder) {
  const QString folder = QString::fromStdString(programFolder);
  for (const QString& place : {folder + QStringLiteral("README.md"),
                               folder + QStringLiteral("../share/doc/zentrelix/README.md")}) {
    const QFileInfo file(place);
    if (file.isFile()) return QUrl::fromLocalFile(file.canonicalFilePath());
  }
  return {};
}
