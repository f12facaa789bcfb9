#include "app/startup.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <filesystem>
#include <system_error>

#include "files/errors.h"
#include "files/inifile.h"
#include "files/settings.h"

namespace {

constexpr const char* kFontFamily = "Tahoma";
constexpr int kFontPixels = 11;
// Where Debian's fonts-wine puts its Tahoma, outside the fontconfig paths.
constexpr const char* kWineTahoma = "/usr/share/wine/fonts/tahoma.ttf";

#ifndef ZENTRELIX_SOURCE_DIR
#define ZENTRELIX_SOURCE_DIR ""
#endif

}  // namespace

void EnsureSettingsFile(const std::string& folder) {
  const std::string path = files::SettingsPath(folder);
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return;
  const files::IniFile ini(path);
  try {
    ini.WriteString(files::kSectionSetup, files::kKeyThreads, "10");
    ini.WriteString(files::kSectionSetup, files::kKeyTimeout, "1000");
    ini.WriteString(files::kSectionSetup, files::kKeyError, "1");
    ini.WriteString(files::kSectionSetup, files::kKeyChType, "0");
    ini.WriteString(files::kSectionCheck, files::kKeyCiteUrl, kDefaultTestUrl);
    ini.WriteString(files::kSectionCheck, files::kKeyCiteUrlData, kDefaultMarker);
  } catch (const files::FileError&) {
    // Reported by the window when it writes its settings at close.
  }
}

QFont WindowFont() {
  QFont font;
  if (!QFontDatabase::hasFamily(QString::fromLatin1(kFontFamily)) &&
      QFileInfo::exists(QString::fromLatin1(kWineTahoma))) {
    QFontDatabase::addApplicationFont(QString::fromLatin1(kWineTahoma));
  }
  if (QFontDatabase::hasFamily(QString::fromLatin1(kFontFamily))) {
    font.setFamily(QString::fromLatin1(kFontFamily));
  } else {
    font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setStyleHint(QFont::SansSerif);
  }
  font.setPixelSize(kFontPixels);
  return font;
}

QUrl HomePageUrl(const std::string& programFolder) {
  const QString besideProgram = QString::fromStdString(programFolder) + QStringLiteral("README.md");
  if (QFileInfo::exists(besideProgram)) return QUrl::fromLocalFile(besideProgram);
  const QString sourceTree = QStringLiteral(ZENTRELIX_SOURCE_DIR "/README.md");
  if (QFileInfo::exists(sourceTree)) return QUrl::fromLocalFile(sourceTree);
  return {};
}
