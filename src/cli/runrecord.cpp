#include "cli/runrecord.h"

#include <chrono>

#include "common/text.h"
#include "common/version.h"
#include "engine/report/recordformat.h"
#include "files/filelocations.h"
#include "files/settings.h"
#include "net/http/textutil.h"

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename Enum, typename NameOf>
Enum ByName(std::string_view name, NameOf nameOf, int last, Enum otherwise) {
  for (int i = 0; i <= last; ++i) {
    if (nameOf(static_cast<Enum>(i)) == name) return static_cast<Enum>(i);
  }
  return otherwise;
}

}  // namespace

std::string DefaultStorePath() {
  const files::FileLocations places =
      files::LocateFiles(files::ProgramFolder(), files::ProcessEnvironment());
  const std::string folder = places.installed ? places.resultFolder : places.settingsFolder;
  files::CreateFolder(folder);
  return folder + std::string(kStoreFileName);
}

store::Verdict StoredVerdict(const CheckRecord& record) {
  store::Verdict v;
  v.Line = record.Line;
  v.Kind = KindName(record.Kind);
  v.LatencyMs = record.LatencyMs;
  v.FirstByteMs = record.FirstByteMs;
  v.Attempt = record.Attempt;
  v.Judged = record.Judged;
  v.ExitIp = record.ExitIp;
  v.Anonymity = record.Judged ? AnonymityName(record.Level) : "";
  v.EntryIp = record.EntryIp;
  v.EntryCountry = record.EntryPlace.Country;
  v.EntryAsn = record.EntryPlace.Asn;
  v.EntryAsOrg = record.EntryPlace.AsOrg;
  v.ExitCountry = record.ExitPlace.Country;
  v.ExitAsn = record.ExitPlace.Asn;
  v.ExitAsOrg = record.ExitPlace.AsOrg;
  v.Reason = FailReasonName(record.Reason);
  v.Status = record.Status;
  v.Error = record.Error;
  v.AtMs = NowMs();
  return v;
}

CheckRecord RecordOfVerdict(const store::Verdict& v) {
  CheckRecord record;
  record.Line = v.Line;
  record.Kind = ByName(v.Kind, KindName, static_cast<int>(ProxyKind::HTTP), ProxyKind::HTTP);
  record.LatencyMs = static_cast<int>(v.LatencyMs);
  record.FirstByteMs = static_cast<int>(v.FirstByteMs);
  record.Attempt = static_cast<int>(v.Attempt);
  record.Judged = v.Judged;
  record.ExitIp = v.ExitIp;
  record.Level =
      ByName(v.Anonymity, AnonymityName, static_cast<int>(Anonymity::Elite), Anonymity::Unknown);
  record.EntryIp = v.EntryIp;
  record.EntryPlace = {v.EntryCountry, static_cast<std::uint32_t>(v.EntryAsn), v.EntryAsOrg};
  record.ExitPlace = {v.ExitCountry, static_cast<std::uint32_t>(v.ExitAsn), v.ExitAsOrg};
  record.Reason = v.Reason.empty()
                      ? FailReason::None
                      : ByName(v.Reason, FailReasonName, static_cast<int>(FailReason::Stopped),
                               FailReason::None);
  record.Status = static_cast<int>(v.Status);
  record.Error = v.Error;
  return record;
}

std::string VerdictSettingsText(const RunConfig& run) {
  std::string text;
  const auto add = [&](std::string_view key, const std::string& value) {
    text += std::string(key) + "=" + value + "\n";
  };
  add("mode", std::to_string(static_cast<int>(run.Mode)));
  add("threads", std::to_string(run.Threads));
  add("timeout_ms", std::to_string(run.TimeoutMs));
  add("attempts", std::to_string(run.Attempts));
  add("test_url", UrlWithoutCredentials(run.TestUrl));
  add("marker", run.Marker);
  add("judge_url", UrlWithoutCredentials(run.JudgeUrl));
  add("verify_cert", run.VerifyCert ? "1" : "0");
  add("ca_file", run.CAFile);
  add("integrity", run.Integrity ? "1" : "0");
  add("retry_dead_hosts", run.RetryDeadHosts ? "1" : "0");
  add("geo_db", run.GeoDb);
  add("asn_db", run.AsnDb);
  return text;
}

RunRecorder::RunRecorder(const std::string& path, std::FILE* err) : FErr(err) {
  if (path.empty()) return;
  std::vector<std::string> notes;
  try {
    FStore = std::make_unique<store::VerdictStore>(path, &notes);
  } catch (const store::StoreError& e) {
    std::fprintf(FErr, "zentrelix-cli: %s; this run is not recorded\n",
                 TerminalText(e.what()).c_str());
  }
  for (const std::string& note : notes)
    std::fprintf(FErr, "zentrelix-cli: %s\n", TerminalText(note).c_str());
}

void RunRecorder::Begin(const std::vector<std::string>& lines, const LineOrigins* origins,
                        const RunConfig& run, bool judged, bool located) {
  if (!FStore) return;
  store::RunStart start;
  start.StartedMs = NowMs();
  start.Program = std::string("zentrelix-cli ") + kZentrelixVersion;
  start.Settings = VerdictSettingsText(run);
  start.Judged = judged;
  start.Located = located;
  start.Lines = &lines;
  if (origins) {
    start.Origins = origins->Names;
    if (!origins->ByLine.empty()) {
      start.OriginOf.reserve(lines.size());
      for (const std::string& line : lines) start.OriginOf.push_back(origins->Of(line));
    }
  }
  FRun = FStore->BeginRun(start);
  TellMessage();
}

void RunRecorder::End(bool stopped) {
  if (!Recording()) return;
  FStore->EndRun(FRun, NowMs(), stopped ? store::kEndingStopped : store::kEndingFinished);
  TellMessage();
}

void RunRecorder::Record(const CheckRecord& record) {
  if (Recording()) FStore->Add(FRun, StoredVerdict(record));
}

std::string RunRecorder::TakeMessage() {
  if (!FStore) return {};
  const auto message = FStore->TakeMessage();
  return message ? "zentrelix-cli: " + TerminalText(*message) : std::string();
}

void RunRecorder::TellMessage() {
  if (const std::string message = TakeMessage(); !message.empty())
    std::fprintf(FErr, "%s\n", message.c_str());
}
