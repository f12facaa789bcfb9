#pragma once
// The command line's side of the store (store/verdictstore.h): where it
// is, the run recorded as it goes, and a verdict record turned into the
// store's row and back.
//
// The store is on by default, at history.sqlite in the user's data folder
// (beside the settings file for a program that keeps its files beside
// itself); --db FILE or [store] db= in -s FILE names another, and --no-db
// or db=none turns it off.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/clirun.h"
#include "engine/check/checktypes.h"
#include "store/verdictstore.h"

// The value of --db and db= that turns the store off.
inline constexpr std::string_view kStoreOff = "none";
inline constexpr std::string_view kStoreSection = "store";
inline constexpr std::string_view kStoreKey = "db";
inline constexpr std::string_view kStoreFileName = "history.sqlite";

// The store's default place for this process.
std::string DefaultStorePath();

store::Verdict StoredVerdict(const CheckRecord& record);
CheckRecord RecordOfVerdict(const store::Verdict& verdict);

// The settings that decide a run's verdicts, "key=value" a line, without
// credentials.
std::string VerdictSettingsText(const RunConfig& run);

// One run in the store. Every failure of the store is told on `err` once
// and the run goes on without it. Used on one thread.
class RunRecorder {
 public:
  // "" for no store.
  RunRecorder(const std::string& path, std::FILE* err);

  bool Opened() const { return FStore != nullptr; }
  bool Recording() const { return FStore != nullptr && FRun != 0; }
  void Begin(const std::vector<std::string>& lines, const LineOrigins* origins,
             const RunConfig& run, bool judged, bool located);
  void End(bool stopped);
  // The message of a recording that stopped, once; "" while none.
  std::string TakeMessage();

  // Hands the verdict to the store's writer; returns at once.
  void Record(const CheckRecord& record);

 private:
  void TellMessage();

  std::FILE* FErr;
  std::unique_ptr<store::VerdictStore> FStore;
  std::int64_t FRun = 0;
};
