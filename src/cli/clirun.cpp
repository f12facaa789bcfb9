#include "cli/clirun.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "cli/runrecord.h"
#include "common/text.h"
#include "engine/check/judge.h"
#include "engine/report/recordformat.h"
#include "engine/report/sharedexits.h"
#include "engine/run/checkrun.h"
#include "files/errors.h"
#include "files/inifile.h"
#include "files/intconv.h"
#include "files/proxylist.h"
#include "files/resultfiles.h"
#include "files/settings.h"
#include "files/textfile.h"
#include "files/wholefile.h"
#include "net/http/textutil.h"
#include "prepare/runprep.h"
#include "sources/proxyitems.h"
#include "sources/sources.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTickInterval = std::chrono::milliseconds(100);
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// Back to the start of the terminal line and erase it.
constexpr const char* kClearLine = "\r\033[K";

// Verdicts cross from the workers to the main thread here, so a worker
// never waits for a slow terminal or a full pipe.
class QueuedSink : public ResultSink {
 public:
  // allVerdicts: the records of kinds that were not good are taken too.
  explicit QueuedSink(bool allVerdicts) : FAllVerdicts(allVerdicts) {}

  // Every verdict comes as a record (below); the result line is made from it.
  void ResultLine(const std::string&) override {}

  void NotGoodRecord(const CheckRecord& record) override {
    if (FAllVerdicts) ResultRecord(record);
  }

  void ResultRecord(const CheckRecord& record) override {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FRecords.push_back(record);
    }
    FReady.notify_one();
  }

  void JudgeOrigin(const std::string& ownAddress) override {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FOrigin = ownAddress;
    }
    FReady.notify_one();
  }

  // Waits up to `timeout` for records and takes all that are there.
  std::deque<CheckRecord> Take(Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(FMutex);
    FReady.wait_for(lock, timeout, [this] { return !FRecords.empty() || FOrigin; });
    std::deque<CheckRecord> taken;
    taken.swap(FRecords);
    return taken;
  }

  // The judge's finding once it has come (once).
  std::optional<std::string> TakeOrigin() {
    std::lock_guard<std::mutex> lock(FMutex);
    std::optional<std::string> origin;
    origin.swap(FOrigin);
    return origin;
  }

 private:
  const bool FAllVerdicts;
  std::mutex FMutex;
  std::condition_variable FReady;
  std::deque<CheckRecord> FRecords;
  std::optional<std::string> FOrigin;
};

// "1 thread", "2 threads": a count and its noun, in the plural (`many`,
// by default the noun and an "s") for any count but one.
std::string Counted(long count, std::string_view noun, std::string_view many = {}) {
  if (count == 1) return "1 " + std::string(noun);
  return std::to_string(count) + " " + (many.empty() ? std::string(noun) + "s" : std::string(many));
}

// The verdicts in the order they are written: as found, or with --sort
// latency fastest first (a stable sort: equal latencies keep their order).
std::vector<CheckRecord> OutputOrder(const std::vector<CheckRecord>& records, bool byLatency) {
  std::vector<CheckRecord> ordered = records;
  if (byLatency) {
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const CheckRecord& a, const CheckRecord& b) { return a.LatencyMs < b.LatencyMs; });
  }
  return ordered;
}

// A number box's text from the settings file must be an integer; the
// window refuses to start with such a text too.
void SettingInteger(const std::string& path, std::string_view key, const std::string& text) {
  if (!files::TryStrToInt(text))
    throw UsageError(path + ": [" + std::string(files::kSectionSetup) + "] " + std::string(key) +
                     "='" + text + "' is not an integer");
}

// The command line's words for what stops a configuration.
std::string ConfigRefusalText(RunConfigFault fault, const RunConfig& run) {
  switch (fault) {
    case RunConfigFault::ThreadsBelowOne:
      return "threads must be at least 1";
    case RunConfigFault::TimeoutBelowOne:
      return "timeout (-T or [setup] timeout) must be at least 1 millisecond, not " +
             std::to_string(run.TimeoutMs);
    case RunConfigFault::CAFileUnreadable:
      return "cannot read CA file " + run.CAFile;
    case RunConfigFault::NoTestAddress:
      return "no test address: give -u URL, --judge URL, or cite_url in -s FILE";
    case RunConfigFault::NoMarker:
      return "empty marker: give -k MARKER or cite_url_data in -s FILE";
  }
  return {};
}

// An address as an error message shows it: without credentials, and
// nothing in it that a terminal would act on.
std::string ShownAddress(std::string_view url) { return TerminalText(UrlWithoutCredentials(url)); }

// The command line's words for what stops the preparation of a run.
std::string RefusalText(const RunPrepFault& fault, const RunConfig& run) {
  switch (fault.What) {
    case RunPrepFault::Kind::Config:
      return ConfigRefusalText(fault.Config, run);
    case RunPrepFault::Kind::TestAddress:
      return "the test address '" + ShownAddress(fault.Address) + "' " + fault.Reason;
    case RunPrepFault::Kind::Judge:
      return "the judge '" + ShownAddress(fault.Address) + "' " + fault.Reason;
    case RunPrepFault::Kind::Database:
      return fault.Reason;
  }
  return {};
}

// The result files of the mode and results.json, the records given (every
// verdict so far, in their order) in the json format. False, the reason on
// `err`, when one could not be written.
bool WriteResults(const CliOptions& options, CheckRun& run, const std::vector<CheckRecord>& records,
                  bool judged, bool located, std::FILE* err) {
  if (options.OutDir.empty()) return true;
  try {
    std::string folder = options.OutDir;
    if (folder.back() != '/') folder += '/';
    files::SaveResultFiles(folder, run.Mode(), run.Snapshot());
    std::string json;
    bool credentials = false;
    for (const CheckRecord& record : records) {
      json += FormatRecord(record, OutputFormat::Json, judged, options.All, located) + "\n";
      credentials = credentials || files::ProxyLineHoldsCredentials(record.Line);
    }
    files::WriteWholeFile(folder + "results.json", json,
                          credentials ? files::FileAccess::OwnerOnly : files::FileAccess::Usual);
  } catch (const files::FileError& e) {
    std::fprintf(err, "zentrelix-cli: %s\n", e.what());
    return false;
  }
  return true;
}

bool IsPipe(std::FILE* stream) {
  struct stat info {};
  return ::fstat(::fileno(stream), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Whether the reader of the pipe on `fd` has gone: the next write would
// fail, and a run whose verdicts nobody reads is to end now, not when it
// next has one to write.
bool PipeReaderGone(int fd) {
  pollfd watch{fd, 0, 0};
  return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLERR) != 0;
}

// One run of the command line, step by step: the check is started, its
// verdicts are written as they come while the progress line is kept up,
// and at the end the sorted records, the files and the last progress line
// are written. Everything here runs on the main thread; the workers only
// reach the queue of the sink.
class CliRunner {
 public:
  // The exit addresses the summary names at most.
  static constexpr std::size_t kSharedExitsNamed = 3;

  CliRunner(const CliOptions& options, const CliSettings& settings, std::FILE* out, std::FILE* err,
            bool showProgress, const LineOrigins* origins)
      : FOptions(options),
        FSettings(settings),
        FRecorder(settings.StorePath, err),
        // The store takes every verdict, whatever the output shows.
        FSink(options.All || FRecorder.Opened()),
        FRun(FSink),
        FOut(out),
        FErr(err),
        FOutIsPipe(IsPipe(out)),
        FShowProgress(showProgress),
        FJudged(!settings.Run.JudgeUrl.empty()),
        FLocated(settings.Places != nullptr),
        FOrigins(origins) {}

  int Run(std::vector<std::string> lines, const std::atomic<bool>& stop) {
    FDuplicates = DropDuplicateLines(lines);
    FTotal = static_cast<int>(lines.size());
    FStartTime = Clock::now();
    FRecorder.Begin(lines, FOrigins, FSettings.Run, FJudged, FLocated);
    WriteHead();
    FRun.SetPlaces(FSettings.Places);
    if (FRun.Start(std::move(lines), FSettings.Run) == 0 && FRun.StartError() != 0) {
      std::fprintf(FErr,
                   "zentrelix-cli: cannot start the check: the system refused a thread (%s)\n",
                   std::strerror(FRun.StartError()));
      return kExitNoneGood;
    }
    const RunEnd end = Follow(stop);
    FRecorder.End(end != RunEnd::Finished);
    if (const ProbeFindings findings = FRun.Findings(); !findings.Refusal.empty()) {
      // Nothing was checked: the result files of an earlier run stay.
      ClearProgress();
      std::fprintf(FErr, "zentrelix-cli: cannot start the check: %s\n", findings.Refusal.c_str());
      return kExitTrouble;
    }
    const bool saved = Finish(end);
    if (end == RunEnd::Interrupted) return kExitInterrupted;
    if (FOutFailed) {
      if (FOutError == EPIPE) return kExitBrokenPipe;
      std::fprintf(FErr, "zentrelix-cli: cannot write standard output: %s\n",
                   std::strerror(FOutError));
      return kExitTrouble;
    }
    if (!saved) return kExitTrouble;
    return FGood > 0 ? kExitGood : kExitNoneGood;
  }

 private:
  // The warning about a plain-http judge and the csv header row.
  void WriteHead() {
    if (IsPlainHttpJudge(FSettings.Run.JudgeUrl)) {
      std::fprintf(FErr, "zentrelix-cli: %.*s\n", static_cast<int>(PlainHttpJudgeWarning().size()),
                   PlainHttpJudgeWarning().data());
      std::fflush(FErr);
    }
    if (FOptions.Format == OutputFormat::Csv) {
      std::fputs((CsvHeader(FJudged, FOptions.All, FLocated) + "\n").c_str(), FOut);
      FlushOut();
    }
  }

  enum class RunEnd { Finished, Interrupted, OutputClosed };

  // Writes what the workers find until the run ends, `stop` is set or the
  // output can no longer be written; a stop cuts the fetches in flight.
  RunEnd Follow(const std::atomic<bool>& stop) {
    FProgress.QueueSize = FTotal;
    FProgress.Cursor = FTotal - 1;
    auto nextTick = FStartTime + kTickInterval;
    auto nextSave = FStartTime + kAutosaveInterval;
    FNextProgress = FStartTime;
    while (FRun.Active()) {
      Emit(FSink.Take(kTickInterval));
      if (!FFindingsTold) TellFindings();
      const auto now = Clock::now();
      if (FOutIsPipe && !FOutFailed && PipeReaderGone(::fileno(FOut))) {
        FOutFailed = true;
        FOutError = EPIPE;
      }
      if (stop.load() || FOutFailed) {
        // As the window's Stop: the fetches in flight are cut, so this
        // returns within milliseconds whatever the timeout.
        FRun.Stop();
        return FOutFailed ? RunEnd::OutputClosed : RunEnd::Interrupted;
      }
      if (now >= nextTick) {
        if (const std::string message = FRecorder.TakeMessage(); !message.empty()) {
          ClearProgress();
          std::fprintf(FErr, "%s\n", message.c_str());
        }
        const bool wasLost = FProgress.OwnReachLost;
        FProgress = FRun.Tick();
        nextTick = now + kTickInterval;
        // Without a progress line a script's log still learns of an outage.
        if (FProgress.OwnReachLost != wasLost && !FShowProgress && !FOptions.Quiet) {
          std::fprintf(FErr, "zentrelix-cli: %s\n",
                       FProgress.OwnReachLost ? kOwnReachLostText : "own connection back");
          std::fflush(FErr);
        }
      }
      if (now >= nextSave && FRun.Active() && !FRun.Probing()) {
        WriteResults(FOptions, FRun, FinalRecords(), FJudged, FLocated, FErr);
        nextSave = now + kAutosaveInterval;
      }
      if (FShowProgress && now >= FNextProgress) ShowProgress(now);
    }
    return RunEnd::Finished;
  }

  // The judges the start of the run left out, once.
  void TellFindings() {
    const ProbeFindings findings = FRun.Findings();
    if (!findings.Known) return;
    FFindingsTold = true;
    if (findings.DroppedJudges.empty()) return;
    ClearProgress();
    for (const std::string& judge : findings.DroppedJudges) {
      std::fprintf(FErr,
                   "zentrelix-cli: the judge %s did not answer as a judge without a proxy and "
                   "is left out\n",
                   TerminalText(judge).c_str());
    }
    std::fflush(FErr);
  }

  void ShowProgress(Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - FStartTime).count();
    // The lines in flight are read after the cursor of the last tick, so
    // a line taken since is counted neither way, never done too early.
    const int inFlight = FRun.LinesInFlight();
    const int checked = std::max(FProgress.Taken() - inFlight, 0);
    const double rate = elapsed > 0 ? checked / elapsed : 0;
    // Up to the next second while a line is left: "0:00" is for a run
    // with nothing more to wait for; before the first line is done there
    // is no pace to go by.
    const int left = FTotal - checked;
    const std::string eta = left > 0 && rate <= 0 ? std::string("--:--")
                            : left > 0            ? FormatDuration(std::ceil(left / rate))
                                                  : FormatDuration(0);
    std::fprintf(FErr, "%s%d/%d checked, %d in flight, %d good, %s, %.1f/s, %s elapsed, ETA %s",
                 kClearLine, checked, FTotal, inFlight, FGood,
                 Counted(FProgress.Threads, "thread").c_str(), rate,
                 FormatDuration(elapsed).c_str(), eta.c_str());
    if (FProgress.OurSideFailures > 0)
      std::fprintf(FErr, ", %s again (our side short)",
                   Counted(FProgress.OurSideFailures, "fetch", "fetches").c_str());
    if (FProgress.OwnReachLost) std::fprintf(FErr, ", %s", kOwnReachLostText);
    std::fflush(FErr);
    FNextProgress = now + kProgressInterval;
  }

  // The verdicts left in the queue, the sorted output, the files and the
  // summary; false when the files could not be written.
  bool Finish(RunEnd end) {
    Emit(FSink.Take(Clock::duration::zero()));
    const std::vector<CheckRecord> records = FinalRecords();
    if (FOptions.SortByLatency) {
      for (const CheckRecord& record : records) WriteRecord(record);
      FlushOut();
    }
    const bool saved = WriteResults(FOptions, FRun, records, FJudged, FLocated, FErr);
    // The summary is for a script's log too, not only for a terminal.
    if (FOptions.Quiet) return saved;
    const bool stopped = end != RunEnd::Finished;
    const double elapsed = std::chrono::duration<double>(Clock::now() - FStartTime).count();
    std::string duplicates;
    if (FDuplicates > 0)
      duplicates = ", " + Counted(static_cast<long>(FDuplicates), "duplicate line") + " dropped";
    std::fprintf(FErr, "%s%d/%d checked, %d good, %s, %s elapsed%s%s\n",
                 FShowProgress ? kClearLine : "", stopped ? FProgress.Taken() : FTotal, FTotal,
                 FGood, Counted(FRun.StartedWorkers(), "worker").c_str(),
                 FormatDuration(elapsed).c_str(), duplicates.c_str(), stopped ? ", stopped" : "");
    if (FProgress.Outages > 0) {
      std::fprintf(FErr, "own connection lost %s; %s checked again\n",
                   Counted(FProgress.Outages, "time").c_str(),
                   Counted(FProgress.Rechecked, "line").c_str());
    }
    if (FProgress.OurSideFailures > 0) {
      std::fprintf(FErr,
                   "%s made again: this machine ran short of descriptors, local ports, "
                   "memory or processor time, and fewer ran at once\n",
                   Counted(FProgress.OurSideFailures, "fetch", "fetches").c_str());
    }
    if (FOptions.All) std::fprintf(FErr, "%s\n", ReasonCounts().c_str());
    if (FJudged) std::fprintf(FErr, "%s\n", SharedExitsText().c_str());
    return saved;
  }

  // The records of the run in their written order, each with the final
  // count of its exit address, and with --unique-exit the first of each
  // exit address alone.
  std::vector<CheckRecord> FinalRecords() const {
    std::vector<CheckRecord> records = OutputOrder(FRecords, FOptions.SortByLatency);
    std::map<std::string, bool> seen;
    std::erase_if(records, [&](CheckRecord& record) {
      if (!record.Good() || record.ExitIp.empty()) return false;
      record.ExitShared = FExitCounts.Count(record.ExitIp);
      return FOptions.UniqueExit && std::exchange(seen[record.ExitIp], true);
    });
    return records;
  }

  // "shared exits: 5.6.7.8 (12 lines), 9.9.9.9 (3 lines)", the three exit
  // addresses most lines share, or "shared exits: none".
  std::string SharedExitsText() const {
    const auto shared = FExitCounts.MostShared(kSharedExitsNamed);
    if (shared.empty()) return "shared exits: none";
    std::string text = "shared exits:";
    for (const auto& [exit, count] : shared) {
      text += (text.back() == ':' ? " " : ", ") + TerminalText(exit) + " (" +
              Counted(count, "line") + ")";
    }
    return text;
  }

  // "not good: 12 refused, 3 timeout" in the order of the reasons, or
  // "not good: none".
  std::string ReasonCounts() const {
    std::map<FailReason, int> counts;
    for (const CheckRecord& record : FRecords) {
      if (!record.Good()) ++counts[record.Reason];
    }
    if (counts.empty()) return "not good: none";
    std::string text = "not good:";
    for (const auto& [reason, count] : counts) {
      text += (text.back() == ':' ? " " : ", ") + std::to_string(count) + " " +
              std::string(FailReasonName(reason));
    }
    return text;
  }

  void Emit(std::deque<CheckRecord> found) {
    if (const auto origin = FSink.TakeOrigin(); origin && origin->empty()) {
      // The judge's own address is never shown: a judge address may carry
      // credentials of its own.
      ClearProgress();
      std::fputs(
          "zentrelix-cli: the judge gave no address when fetched without a proxy; every "
          "anonymity level of this run is unknown\n",
          FErr);
      std::fflush(FErr);
    }
    if (found.empty()) return;
    ClearProgress();
    for (auto& record : found) {
      FRecorder.Record(record);
      if (!FOptions.All && !record.Good()) continue;
      if (!Kept(record)) continue;
      bool repeat = false;
      if (record.Good() && !record.ExitIp.empty()) {
        record.ExitShared = FExitCounts.Add(record.ExitIp);
        repeat = record.ExitShared > 1;
      }
      if (!FOptions.SortByLatency && !(FOptions.UniqueExit && repeat)) WriteRecord(record);
      if (record.Good()) ++FGood;
      FRecords.push_back(std::move(record));
    }
    FlushOut();
  }

  // Writes out what the output holds; a failure (its reader gone, its disk
  // full) is kept, and ends the run at the next step of Follow.
  void FlushOut() {
    if (FOutFailed) return;
    errno = 0;
    if (std::fflush(FOut) == 0 && !std::ferror(FOut)) return;
    FOutFailed = true;
    FOutError = errno != 0 ? errno : EIO;
  }

  // Whether the country filters keep the record; a record whose country
  // is not known is kept only without --country.
  bool Kept(const CheckRecord& record) const {
    const auto in = [&](const std::vector<std::string>& codes) {
      return std::find(codes.begin(), codes.end(), record.Country()) != codes.end();
    };
    if (!FOptions.Countries.empty() && !in(FOptions.Countries)) return false;
    return !in(FOptions.NotCountries);
  }

  void WriteRecord(const CheckRecord& record) {
    if (FOutFailed) return;
    const std::string text = FormatRecord(record, FOptions.Format, FJudged, FOptions.All, FLocated);
    std::fputs(text.c_str(), FOut);
    std::fputc('\n', FOut);
  }

  // The progress line and the output may share one terminal: clear the
  // progress line first so nothing lands behind it; it is redrawn at once.
  void ClearProgress() {
    if (!FShowProgress) return;
    std::fputs(kClearLine, FErr);
    std::fflush(FErr);
    FNextProgress = Clock::now();
  }

  const CliOptions& FOptions;
  const CliSettings& FSettings;
  // Before FSink, which takes every verdict when the store is open. The
  // verdicts reach the store from this thread, in the order they are
  // written, and the store's own thread writes them to the disk.
  RunRecorder FRecorder;
  QueuedSink FSink;
  CheckRun FRun;
  std::FILE* FOut;
  std::FILE* FErr;
  const bool FOutIsPipe;
  const bool FShowProgress;
  const bool FJudged;
  // A country or AS database was given: records say where they are.
  const bool FLocated;
  const LineOrigins* FOrigins;
  int FTotal = 0;
  int FGood = 0;
  std::size_t FDuplicates = 0;
  // Standard output could not be written, and why (an errno value).
  bool FOutFailed = false;
  int FOutError = 0;
  bool FFindingsTold = false;
  Clock::time_point FStartTime;
  Clock::time_point FNextProgress;
  RunProgress FProgress;
  std::vector<CheckRecord> FRecords;
  // The good lines written so far per exit address.
  SharedExits FExitCounts;
};

// -o names a folder the run can write its files into: found out now, not
// after the run when its verdicts have nowhere to go.
void CheckOutputFolder(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    throw UsageError("-o " + folder + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) throw UsageError("-o " + folder + ": not a folder");
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    throw UsageError("-o " + folder + ": cannot write there (" + std::strerror(errno) + ")");
}

}  // namespace

std::uint32_t LineOrigins::Of(const std::string& line) const {
  if (ByLine.empty()) return 0;
  const auto found = ByLine.find(line);
  return found == ByLine.end() ? 0 : found->second;
}

std::size_t DropDuplicateLines(std::vector<std::string>& lines) {
  // Views into the lines, which stay untouched until every line is seen.
  std::unordered_set<std::string_view> seen;
  std::vector<bool> repeated(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = Trim(lines[i]);
    repeated[i] = !text.empty() && !seen.insert(text).second;
  }
  seen.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (repeated[i]) continue;
    if (kept != i) lines[kept] = std::move(lines[i]);
    ++kept;
  }
  const std::size_t dropped = lines.size() - kept;
  lines.resize(kept);
  return dropped;
}

namespace {

// The store's file: none with --no-db or db=none, else the one named, else
// the default place.
std::string StorePathOf(const CliOptions& options, const std::optional<std::string>& setting) {
  if (options.NoDb || setting == kStoreOff) return {};
  return setting && !setting->empty() ? *setting : DefaultStorePath();
}

// The options given win over the settings file's values.
void LayOptionsOver(RunConfig& run, const CliOptions& options) {
  if (options.Mode) run.Mode = *options.Mode;
  if (options.Threads) run.Threads = *options.Threads;
  if (options.TimeoutMs) run.TimeoutMs = *options.TimeoutMs;
  if (options.Attempts) run.Attempts = std::max(*options.Attempts, 1);
  if (options.TestUrl) run.TestUrl = *options.TestUrl;
  if (options.Marker) run.Marker = *options.Marker;
  if (options.CAFile) run.CAFile = *options.CAFile;
  if (options.Insecure) run.VerifyCert = false;
  if (options.JudgeUrl) run.JudgeUrl = *options.JudgeUrl;
  if (options.GeoDb) run.GeoDb = *options.GeoDb;
  if (options.AsnDb) run.AsnDb = *options.AsnDb;
  if (options.RetryDeadHosts) run.RetryDeadHosts = true;
  if (options.Integrity) run.Integrity = true;
}

}  // namespace

CliSettings ResolveSettings(const CliOptions& options) {
  CliSettings settings;
  RunConfig& run = settings.Run;
  std::optional<std::string> storeSetting = options.Db;
  if (!options.SettingsFile.empty()) {
    if (::access(options.SettingsFile.c_str(), R_OK) != 0)
      throw UsageError("cannot read settings file " + options.SettingsFile);
    // The window's reading of the same file, so that one file means one
    // run in both; the mode found there is not written back.
    const files::SettingsLoad load = files::LoadSettings(options.SettingsFile, false);
    if (load.refused) throw UsageError(load.failure);
    const files::Settings& file = load.settings;
    // A value an option replaces is not read, so it can't refuse the run.
    if (!options.Threads) SettingInteger(options.SettingsFile, files::kKeyThreads, file.threads);
    if (!options.TimeoutMs) SettingInteger(options.SettingsFile, files::kKeyTimeout, file.timeout);
    run = file.run;
    if (!options.Attempts) settings.Warning = load.failure;
    if (!storeSetting) {
      try {
        storeSetting =
            files::IniLookup(files::ReadIniText(options.SettingsFile), kStoreSection, kStoreKey);
      } catch (const files::FileError& e) {
        throw UsageError(e.what());
      }
    }
  }
  settings.StorePath = StorePathOf(options, storeSetting);
  LayOptionsOver(run, options);
  RunPrepRules rules;
  rules.TestAddressNamed = options.TestUrl.has_value();
  rules.OwnChecks = [&options](const RunPrep& prep) {
    if (options.UniqueExit && prep.Config.JudgeUrl.empty())
      throw UsageError(
          "--unique-exit needs a judge, which tells the exit address: give --judge URL "
          "or judge_url in -s FILE");
    if (!options.OutDir.empty()) CheckOutputFolder(options.OutDir);
    if ((!options.Countries.empty() || !options.NotCountries.empty()) &&
        prep.Config.GeoDb.empty()) {
      std::string refusal =
          "--country and --not-country need a country database: give --geo-db FILE "
          "or geo_db in -s FILE, or put one where it is looked for (zentrelix-cli --help)";
      for (const std::string& note : prep.PassedOver) refusal += "; " + note;
      throw UsageError(refusal);
    }
  };
  RunPrep prep = PrepareRun(std::move(run), rules);
  if (prep.Fault) throw UsageError(RefusalText(*prep.Fault, prep.Config));
  run = std::move(prep.Config);
  settings.PassedOver = std::move(prep.PassedOver);
  settings.Places = std::move(prep.Places);
  return settings;
}

std::vector<std::string> GatherLines(const CliOptions& options, std::FILE* standardInput,
                                     std::vector<std::string>* cuts, LineOrigins* origins) {
  std::string text;
  std::size_t nulLine = 0;
  std::vector<std::pair<std::string, std::string>> pieces;
  const auto addText = [&](std::string decoded, std::string origin) {
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += "\r\n";
    text += decoded;
    // A list of one piece is kept once: its name is every line's origin.
    if (origins) pieces.emplace_back(std::move(origin), options.Files.size() > 1 ? decoded : "");
  };
  const auto addStandardInput = [&] {
    std::string bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, standardInput)) > 0) bytes.append(buffer, n);
    addText(DecodeText(std::move(bytes), &nulLine), std::string(store::kStandardInputOrigin));
    if (nulLine != 0 && cuts) cuts->push_back(files::NulCutMessage("Standard input", nulLine));
  };
  if (options.Files.empty() && options.Sources.empty()) {
    addStandardInput();
  } else {
    for (const auto& path : options.Files) {
      // "-" is standard input, in its place among the files ("./-" names
      // a file of that name).
      if (path == kStandardInputFile) {
        addStandardInput();
        continue;
      }
      try {
        addText(files::ReadTextFile(path, &nulLine), store::FileOrigin(path));
      } catch (const files::FileError& e) {
        throw UsageError(e.what());
      }
      if (nulLine != 0 && cuts) cuts->push_back(files::FileNulCutMessage(path, nulLine));
    }
  }
  const auto parsed = [&](const std::string& input) {
    if (options.ParseExtended) return files::ParseProxiesExtended(input);
    if (options.Parse) return files::ParseProxies(input);
    return input;
  };
  // Each piece's lines as the whole text gives them: the first piece to
  // hold a line is its origin. One piece is every line's origin, and no
  // line needs to be looked up.
  for (const auto& [origin, piece] : pieces) {
    const auto index = static_cast<std::uint32_t>(origins->Names.size());
    origins->Names.push_back(origin);
    if (pieces.size() == 1) break;
    for (std::string& line : SplitLines(parsed(piece)))
      origins->ByLine.try_emplace(std::move(line), index);
  }
  text = parsed(text);
  std::vector<std::string> lines = SplitLines(text);
  if (options.LineShard) {
    std::erase_if(lines,
                  [&](const std::string& line) { return !InShard(line, *options.LineShard); });
  }
  return lines;
}

int RunCli(const CliOptions& options, const CliSettings& settings, std::vector<std::string> lines,
           const std::atomic<bool>& stop, std::FILE* out, std::FILE* err, bool showProgress,
           const LineOrigins* origins) {
  CliRunner runner(options, settings, out, err, showProgress, origins);
  return runner.Run(std::move(lines), stop);
}

std::vector<files::ListSource> GatherSources(const CliOptions& options) {
  std::vector<files::ListSource> sources;
  for (const CliOptions::SourceOption& option : options.Sources) {
    if (!option.FromFile) {
      if (auto source = files::ReadSourceLine(option.Text)) sources.push_back(std::move(*source));
      continue;
    }
    try {
      std::vector<files::ListSource> named = files::ReadSourcesFile(option.Text);
      sources.insert(sources.end(), std::make_move_iterator(named.begin()),
                     std::make_move_iterator(named.end()));
    } catch (const files::FileError& e) {
      throw UsageError(e.what());
    }
  }
  return sources;
}

namespace {

// Fetches the sources; a signal meanwhile cuts the fetch as it cuts a run.
SourcesResult FetchSources(const CliSettings& settings,
                           const std::vector<files::ListSource>& sources,
                           const std::atomic<bool>& stop) {
  SourcesConfig config;
  config.TimeoutMs = settings.Run.TimeoutMs;
  config.VerifyCert = settings.Run.VerifyCert;
  config.CAFile = settings.Run.CAFile;
  SourcesFetch fetch;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) {
      if (stop.load()) {
        fetch.Abort();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  SourcesResult result = fetch.Run(sources, config);
  done.store(true);
  watcher.join();
  return result;
}

// A line for each source, then how many lines came from how many.
void ReportSources(const SourcesResult& result, std::FILE* err) {
  std::size_t read = 0;
  for (const SourceReport& report : result.Reports) {
    std::fprintf(err, "zentrelix-cli: source %s\n", TerminalText(SourceReportLine(report)).c_str());
    if (report.Error.empty()) ++read;
  }
  std::fprintf(err, "zentrelix-cli: %zu line%s from %zu of %zu source%s\n", result.Lines.size(),
               result.Lines.size() == 1 ? "" : "s", read, result.Reports.size(),
               result.Reports.size() == 1 ? "" : "s");
  std::fflush(err);
}

// sources.txt in the output folder: the merged list as it was fetched.
void SaveSourcesList(const std::string& outDir, const std::vector<std::string>& lines,
                     std::FILE* err) {
  std::string folder = outDir;
  if (folder.back() != '/') folder += '/';
  const bool credentials = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return files::ProxyLineHoldsCredentials(line);
  });
  try {
    files::WriteWholeFile(folder + "sources.txt", SourcesListText(lines),
                          credentials ? files::FileAccess::OwnerOnly : files::FileAccess::Usual);
  } catch (const files::FileError& e) {
    std::fprintf(err, "zentrelix-cli: %s\n", e.what());
  }
}

// The merged list does not tell which source held a line: the origin of
// its lines names the sources read.
void NoteSourceOrigins(const SourcesResult& result, const std::vector<std::string>& lines,
                       LineOrigins& origins) {
  std::string named;
  for (const SourceReport& report : result.Reports) {
    if (!report.Error.empty()) continue;
    named += (named.empty() ? "" : ", ") + report.Label;
  }
  if (origins.Names.size() == 1 && origins.ByLine.empty()) {
    for (const std::string& line : lines) origins.ByLine.try_emplace(line, 0);
  }
  const auto index = static_cast<std::uint32_t>(origins.Names.size());
  origins.Names.push_back(store::SourceOrigin(named));
  if (index > 0) {
    for (const std::string& line : result.Lines) origins.ByLine.try_emplace(line, index);
  }
}

}  // namespace

bool AddSourceLines(const CliOptions& options, const CliSettings& settings,
                    const std::vector<files::ListSource>& sources, std::vector<std::string>& lines,
                    const std::atomic<bool>& stop, std::FILE* err, LineOrigins* origins) {
  SourcesResult result = FetchSources(settings, sources, stop);
  ReportSources(result, err);
  if (!options.OutDir.empty() && result.AnyRead())
    SaveSourcesList(options.OutDir, result.Lines, err);
  if (origins) NoteSourceOrigins(result, lines, *origins);
  for (std::string& line : result.Lines) {
    if (!options.LineShard || InShard(line, *options.LineShard)) lines.push_back(std::move(line));
  }
  return result.AnyRead();
}
