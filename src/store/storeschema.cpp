#include "store/storeschema.h"

namespace store {

namespace {

// Version 1. A run's end is null while it runs and stays so for a run that
// was killed; its ending is "finished", "stopped" (Ctrl-C, a signal, a
// closed output) or null. The settings are the ones that decide verdicts,
// one "key=value" a line. A line's origin is where it came from: "file
// PATH", "standard input" or "source ADDRESS, ..." (the sources read,
// without their passwords).
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  started_ms INTEGER NOT NULL,
  ended_ms INTEGER,
  ending TEXT,
  program TEXT NOT NULL,
  settings TEXT NOT NULL,
  judged INTEGER NOT NULL,
  located INTEGER NOT NULL,
  lines INTEGER NOT NULL
);
CREATE TABLE run_lines (
  run INTEGER NOT NULL REFERENCES runs(id),
  position INTEGER NOT NULL,
  line TEXT NOT NULL,
  origin TEXT NOT NULL,
  PRIMARY KEY (run, position)
) WITHOUT ROWID;
CREATE TABLE verdicts (
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  line TEXT NOT NULL,
  kind TEXT NOT NULL,
  latency_ms INTEGER NOT NULL,
  first_byte_ms INTEGER NOT NULL,
  attempt INTEGER NOT NULL,
  judged INTEGER NOT NULL,
  exit_ip TEXT NOT NULL,
  anonymity TEXT NOT NULL,
  entry_ip TEXT NOT NULL,
  entry_country TEXT NOT NULL,
  entry_asn INTEGER NOT NULL,
  entry_as_org TEXT NOT NULL,
  exit_country TEXT NOT NULL,
  exit_asn INTEGER NOT NULL,
  exit_as_org TEXT NOT NULL,
  reason TEXT NOT NULL,
  status INTEGER NOT NULL,
  error TEXT NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE INDEX verdicts_by_run ON verdicts (run, id);
)sql";

}  // namespace

std::string_view MigrationFrom(int from) {
  switch (from) {
    case 0:
      return kVersion1;
    default:
      return {};
  }
}

std::string VerdictColumnList() {
  std::string list;
  for (const VerdictColumn& column : kVerdictColumns) {
    if (!list.empty()) list += ", ";
    list += column.Name;
  }
  return list;
}

std::string VerdictPlaceholders() {
  std::string list;
  for (std::size_t i = 0; i < std::size(kVerdictColumns); ++i) list += i == 0 ? "?" : ", ?";
  return list;
}

}  // namespace store
