#include "cli/runscmd.h"

#include <ctime>
#include <map>
#include <optional>

#include "cli/cliopts.h"
#include "cli/runrecord.h"
#include "common/numbers.h"
#include "common/text.h"
#include "engine/report/recordformat.h"
#include "store/verdictstore.h"

namespace {

struct RunsOptions {
  std::string Db;
  std::optional<std::int64_t> ShowId;
  OutputFormat Format = OutputFormat::Text;
  bool All = false;
  bool Help = false;
};

RunsOptions ParseRunsCommandLine(const std::vector<std::string>& args) {
  RunsOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.Help = true;
    } else if (arg == "--db") {
      options.Db = value();
    } else if (arg == "--format") {
      const auto format = OutputFormatFromName(value());
      if (!format) throw UsageError("unknown --format '" + args[i] + "' (text, json or csv)");
      options.Format = *format;
    } else if (arg == "--all") {
      options.All = true;
    } else if (arg == "show" && !options.ShowId) {
      const std::string& id = value();
      const auto number = ReadDigits(id, static_cast<std::uint32_t>(INT32_MAX));
      if (!number || *number == 0) throw UsageError("runs show: '" + id + "' is no run id");
      options.ShowId = *number;
    } else {
      throw UsageError("runs: unknown argument '" + arg + "'");
    }
  }
  if (!options.ShowId && (options.All || options.Format != OutputFormat::Text))
    throw UsageError("--format and --all go with runs show ID");
  if (options.Db == kStoreOff) throw UsageError("runs: --db none names no store");
  return options;
}

std::string UtcTime(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

void ListRuns(store::VerdictStore& db, std::FILE* out) {
  std::fprintf(out, "%-6s %-19s  %-19s  %-10s %8s  %s\n", "id", "start (UTC)", "end (UTC)",
               "ending", "lines", "good");
  for (const store::RunSummary& run : db.Runs()) {
    std::string good;
    for (const auto& [kind, count] : run.GoodByKind)
      good += (good.empty() ? "" : ", ") + kind + " " + std::to_string(count);
    std::fprintf(out, "%-6lld %-19s  %-19s  %-10s %8lld  %s\n", static_cast<long long>(run.Id),
                 UtcTime(run.StartedMs).c_str(), run.EndedMs ? UtcTime(*run.EndedMs).c_str() : "-",
                 run.EndedMs ? run.Ending.c_str() : "unfinished", static_cast<long long>(run.Lines),
                 good.empty() ? "none" : good.c_str());
  }
}

// The records as the run wrote them: in the order they came, each good one
// with the count of good lines that exit from its address.
int ShowRun(store::VerdictStore& db, const RunsOptions& options, std::FILE* out, std::FILE* err) {
  const std::optional<store::RunSummary> run = db.FindRun(*options.ShowId);
  if (!run) {
    std::fprintf(err, "zentrelix-cli: runs show: the store %s holds no run %lld\n",
                 TerminalText(db.Path()).c_str(), static_cast<long long>(*options.ShowId));
    return 1;
  }
  std::vector<CheckRecord> records;
  std::map<std::string, int> exits;
  db.ForEachVerdict(run->Id, [&](const store::Verdict& verdict) {
    if (!options.All && !verdict.Good()) return;
    records.push_back(RecordOfVerdict(verdict));
    if (verdict.Good() && !verdict.ExitIp.empty()) ++exits[verdict.ExitIp];
  });
  if (options.Format == OutputFormat::Csv)
    std::fprintf(out, "%s\n", CsvHeader(run->Judged, options.All, run->Located).c_str());
  for (CheckRecord& record : records) {
    if (record.Good() && !record.ExitIp.empty()) record.ExitShared = exits[record.ExitIp];
    const std::string text =
        FormatRecord(record, options.Format, run->Judged, options.All, run->Located);
    std::fputs(text.c_str(), out);
    std::fputc('\n', out);
  }
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace

std::string RunsUsage() {
  return "Usage: zentrelix-cli runs [--db FILE]\n"
         "       zentrelix-cli runs show ID [--db FILE] [--format text|json|csv] [--all]\n"
         "\n"
         "Lists the runs the store holds (id, start, end, how it ended, lines, good\n"
         "by kind), or writes one run's records again as the run wrote them; --all\n"
         "writes the verdicts of every kind. Without --db the store is history.sqlite\n"
         "in the data folder.\n";
}

int RunRunsCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  RunsOptions options;
  try {
    options = ParseRunsCommandLine(args);
  } catch (const UsageError& e) {
    std::fprintf(err, "zentrelix-cli: %s\n", e.what());
    std::fputs("Try 'zentrelix-cli runs --help'.\n", err);
    return 2;
  }
  if (options.Help) {
    std::fputs(RunsUsage().c_str(), out);
    return 0;
  }
  try {
    std::vector<std::string> notes;
    store::VerdictStore db(options.Db.empty() ? DefaultStorePath() : options.Db, &notes);
    for (const std::string& note : notes)
      std::fprintf(err, "zentrelix-cli: %s\n", TerminalText(note).c_str());
    if (!options.ShowId) {
      ListRuns(db, out);
      return std::fflush(out) == 0 ? 0 : 1;
    }
    return ShowRun(db, options, out, err);
  } catch (const store::StoreError& e) {
    std::fprintf(err, "zentrelix-cli: %s\n", TerminalText(e.what()).c_str());
    return 1;
  }
}
