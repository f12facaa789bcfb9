#include "files/settings.h"

#include <filesystem>
#include <system_error>

#include "files/errors.h"
#include "files/inifile.h"
#include "files/intconv.h"

namespace files {

std::string ProgramFolder() {
  std::error_code ec;
  // The link leads to the running program's file. When it cannot be read, the working directory
  // stands in, and if that fails too the empty path becomes "/".
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path folder = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  std::string text = folder.string();
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

std::string SettingsPath(std::string_view folder) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(kSettingsFileName);
  return path;
}

AttemptsReading ReadAttempts(std::string_view boxText) {
  // Throws before anything is returned, so the caller's text stays untouched. "0" gives "1" and 1,
  // while "+5" keeps its text and gives 5.
  const int value = StrToInt(boxText);
  // Below 1 the box is corrected to "1", which is then read again.
  if (value < 1) return {"1", 1};
  return {std::string(boxText), value};
}

SettingsLoad LoadSettings(const std::string& path, bool writeModeBack) {
  SettingsLoad load;
  Settings& s = load.settings;
  RunConfig& run = s.run;
  IniText ini;
  try {
    ini = IniText(ReadIniText(path));
  } catch (const FileError& e) {
    load.failure = e.what();
    load.refused = true;
    return load;
  }
  s.threads = ini.ReadString(kSectionSetup, kKeyThreads, s.threads);
  s.timeout = ini.ReadString(kSectionSetup, kKeyTimeout, s.timeout);
  run.Threads = TryStrToInt(s.threads).value_or(kDefaultThreads);
  run.TimeoutMs = TryStrToInt(s.timeout).value_or(kDefaultTimeoutMs);
  s.error = ini.ReadString(kSectionSetup, kKeyError, s.error);
  try {
    AttemptsReading attempts = ReadAttempts(s.error);
    s.error = std::move(attempts.text);
    run.Attempts = attempts.attempts;
  } catch (const ConvertError& e) {
    // The box keeps the text it could not read and attempts stay 1; the keys
    // after it still load, or the run would start with no test address and
    // no marker and find nothing good.
    load.failure = std::string(e.what()) + " in [" + std::string(kSectionSetup) + "] " +
                   std::string(kKeyError) + " of " + FullPath(path);
  }
  run.TestUrl = ini.ReadString(kSectionCheck, kKeyCiteUrl, "");
  run.Marker = ini.ReadString(kSectionCheck, kKeyCiteUrlData, "");
  run.VerifyCert = ReadVerifyCert(ini);
  run.CAFile = ini.ReadString(kSectionCheck, kKeyCaFile, "");
  run.JudgeUrl = ini.ReadString(kSectionCheck, kKeyJudgeUrl, "");
  run.GeoDb = ini.ReadString(kSectionCheck, kKeyGeoDb, "");
  run.AsnDb = ini.ReadString(kSectionCheck, kKeyAsnDb, "");
  run.RetryDeadHosts = ini.ReadInteger(kSectionCheck, kKeyRetryDeadHosts, 0) == 1;
  run.Integrity = ini.ReadInteger(kSectionCheck, kKeyIntegrity, 0) == 1;
  for (const std::string& value : ini.ReadSectionValues(kSectionSources)) {
    if (auto source = ReadSourceLine(value)) s.sources.push_back(std::move(*source));
  }
  const int mode = ini.ReadInteger(kSectionSetup, kKeyChType, 0);
  if (mode >= 1 && mode < kCheckModeCount) {
    run.Mode = static_cast<CheckMode>(mode);
    if (writeModeBack) {
      try {
        SaveCheckMode(path, run.Mode);
      } catch (const FileError& e) {
        if (!load.failure.empty()) load.failure += "\n";
        load.failure += e.what();
      }
    }
  }
  return load;
}

bool ReadVerifyCert(const IniText& ini) {
  return ini.ReadInteger(kSectionCheck, kKeyVerifyCert, 1) != 0;
}

void SaveCheckMode(const std::string& path, CheckMode mode) {
  // The enumerator values are the numbers stored in the file, and LoadSettings casts them back, so
  // renumbering CheckMode would change what existing files mean.
  IniFile(path).WriteInteger(kSectionSetup, kKeyChType, static_cast<int>(mode));
}

void SaveSetup(const std::string& path, std::string_view threads, std::string_view timeout,
               std::string_view error) {
  const IniFile ini(path);
  ini.WriteString(kSectionSetup, kKeyThreads, threads);
  ini.WriteString(kSectionSetup, kKeyTimeout, timeout);
  ini.WriteString(kSectionSetup, kKeyError, error);
}

}  // namespace files
