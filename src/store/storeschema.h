// The layout of the store (docs/store.md draws it for operators). The
// schema's version is the file's PRAGMA user_version; each version past
// the first is reached from the one before by its migration, so a store of
// any older version is brought forward step by step, and one of a newer
// version is left as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace store {

// The version this program writes; a store with a higher one is refused.
inline constexpr int kSchemaVersion = 1;

// The statements that bring a store from version `from` to from + 1 (from
// 0, an empty file, to the first layout); empty past the last version.
std::string_view MigrationFrom(int from);

// One verdict as the store keeps it: the fields of the command line's
// records with every verdict, the proxy line as the operator wrote it.
// Names (kind, anonymity, reason) are kept as the records write them, so
// that a query reads like the records.
struct Verdict {
  std::string Line;
  std::string Kind;  // "http", "socks4", "socks5"
  std::int64_t LatencyMs = 0;
  std::int64_t FirstByteMs = 0;
  std::int64_t Attempt = 1;
  bool Judged = false;
  std::string ExitIp;
  std::string Anonymity;  // "" without a judge
  std::string EntryIp;
  std::string EntryCountry;
  std::int64_t EntryAsn = 0;
  std::string EntryAsOrg;
  std::string ExitCountry;
  std::int64_t ExitAsn = 0;
  std::string ExitAsOrg;
  std::string Reason;  // "" for a good verdict
  std::int64_t Status = 0;
  std::string Error;
  std::int64_t AtMs = 0;  // when the verdict came, ms since the epoch (UTC)

  bool Good() const { return Reason.empty(); }
};

// The columns of the verdicts table after its run and id, each with the
// Verdict field it holds: the one list the writer's and the reader's
// statements are made from. A column added here is added to the table by
// a migration.
struct VerdictColumn {
  std::string_view Name;
  std::variant<std::string Verdict::*, std::int64_t Verdict::*, bool Verdict::*> Field;
};
inline const VerdictColumn kVerdictColumns[] = {
    {"line", &Verdict::Line},
    {"kind", &Verdict::Kind},
    {"latency_ms", &Verdict::LatencyMs},
    {"first_byte_ms", &Verdict::FirstByteMs},
    {"attempt", &Verdict::Attempt},
    {"judged", &Verdict::Judged},
    {"exit_ip", &Verdict::ExitIp},
    {"anonymity", &Verdict::Anonymity},
    {"entry_ip", &Verdict::EntryIp},
    {"entry_country", &Verdict::EntryCountry},
    {"entry_asn", &Verdict::EntryAsn},
    {"entry_as_org", &Verdict::EntryAsOrg},
    {"exit_country", &Verdict::ExitCountry},
    {"exit_asn", &Verdict::ExitAsn},
    {"exit_as_org", &Verdict::ExitAsOrg},
    {"reason", &Verdict::Reason},
    {"status", &Verdict::Status},
    {"error", &Verdict::Error},
    {"at_ms", &Verdict::AtMs},
};

// "line, kind, ..." and "?, ?, ..." for the statements.
std::string VerdictColumnList();
std::string VerdictPlaceholders();

}  // namespace store
