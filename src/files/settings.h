// The settings file ztsettings.ini beside the program:
//
//   [setup]
//   threads=10        text of the threads box
//   timeout=1000      text of the timeout box (milliseconds)
//   error=1           text of the "Count error:" box (attempts per kind)
//   ch_type=0         selected check mode, 0 ALL, 1 HTTP, 2 SOCKS4, 3 SOCKS5, 4 SOCKS(4/5)
//   [check]
//   cite_url=...      address fetched through each proxy
//   cite_url_data=... text a good answer's body must contain
//   verify_cert=1     "https" test address: 0 takes any certificate
//   ca_file=...       "https" test address: PEM file of further trusted CAs
//   judge_url=...     a judge page fetched in place of cite_url (optional)
//   [sources]
//   list1=socks5 https://example.org/socks5.txt
//   list2=/var/lib/lists/mixed.txt
//                     where "Load from sources" pulls lists from: every
//                     value of the section in order, one source each
//                     (files/sourcelist.h); the key names are free
//
// The number boxes keep their texts as they are (valid or not); they are
// read as integers only where they are used (StrToInt).
#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "common/runconfig.h"
#include "files/sourcelist.h"

namespace files {

class IniText;

inline constexpr std::string_view kSettingsFileName = "ztsettings.ini";

inline constexpr std::string_view kSectionSetup = "setup";
inline constexpr std::string_view kSectionCheck = "check";
inline constexpr std::string_view kSectionSources = "sources";
inline constexpr std::string_view kKeyThreads = "threads";
inline constexpr std::string_view kKeyTimeout = "timeout";
inline constexpr std::string_view kKeyError = "error";
inline constexpr std::string_view kKeyChType = "ch_type";
inline constexpr std::string_view kKeyCiteUrl = "cite_url";
inline constexpr std::string_view kKeyCiteUrlData = "cite_url_data";
inline constexpr std::string_view kKeyVerifyCert = "verify_cert";
inline constexpr std::string_view kKeyCaFile = "ca_file";
inline constexpr std::string_view kKeyJudgeUrl = "judge_url";
inline constexpr std::string_view kKeyGeoDb = "geo_db";
inline constexpr std::string_view kKeyAsnDb = "asn_db";
inline constexpr std::string_view kKeyRetryDeadHosts = "retry_dead_hosts";
inline constexpr std::string_view kKeyIntegrity = "integrity";

// The folder of the running program file, with a trailing separator.
std::string ProgramFolder();
// folder followed by ztsettings.ini (folder ends with a separator).
std::string SettingsPath(std::string_view folder);

struct Settings {
  // The number boxes' texts as the file holds them, valid or not: the window
  // shows them so and reads them at Start.
  std::string threads = std::to_string(kDefaultThreads);
  std::string timeout = std::to_string(kDefaultTimeoutMs);
  std::string error = std::to_string(kDefaultAttempts);  // after its correction
  // The run the file describes. Threads and TimeoutMs hold the texts above
  // when they are integers, and the defaults when not (the caller refuses
  // such a text where it reads it); Attempts comes from error, at least 1;
  // Mode from ch_type.
  RunConfig run;
  // The [sources] section, in order.
  std::vector<ListSource> sources;
};

// check/verify_cert read as an integer: only 0 turns the verification off,
// so a value that is not a number keeps it on.
bool ReadVerifyCert(const IniText& ini);

struct SettingsLoad {
  Settings settings;
  // The message of a failure met while loading, shown by the caller in an
  // error box; empty when every key could be read. Two failures (the error
  // key and the mode write-back) give two lines.
  std::string failure;
  // The file is past kIniMaxBytes: it was not read at all (failure says
  // so, with its full path), and settings are the defaults.
  bool refused = false;
};

// Loading, in this order: threads, timeout, error (read through
// ReadAttempts; a text that is not an integer leaves attempts at 1 and
// reports its ConvertError message followed by the key and the file's full
// path, "... in [setup] error of /dir/ztsettings.ini"; the loading goes on),
// cite_url, cite_url_data, verify_cert, ca_file, judge_url, the [sources]
// lines (ReadSourceLine; blank ones and comments skipped), ch_type. A ch_type
// of 1 to 4 selects
// that mode and, when writeModeBack is set, is written back as that decimal
// number (as a click on a mode button does); a failed write is reported in
// failure, with the mode kept. Any other ch_type leaves mode 0 and the file
// as it is. A missing file or key gives the defaults. The file is read
// once, for every key. Never throws.
SettingsLoad LoadSettings(const std::string& path, bool writeModeBack = true);

// The "Count error:" box read after any change of its text: a text below 1
// becomes "1". Throws ConvertError when the text is not an integer.
struct AttemptsReading {
  std::string text;  // what the box must show
  int attempts;
};
AttemptsReading ReadAttempts(std::string_view boxText);

// A click on a mode button: setup/ch_type := mode in decimal. Throws
// FileError "Unable to write to <full path>".
void SaveCheckMode(const std::string& path, CheckMode mode);

// At window close: setup/threads, setup/timeout, setup/error, in this
// order, each exactly as given. The first failed write throws FileError and
// the writes after it are skipped.
void SaveSetup(const std::string& path, std::string_view threads, std::string_view timeout,
               std::string_view error);

}  // namespace files
