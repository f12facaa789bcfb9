// The json and csv verdict records on arbitrary lines, exit and entry
// addresses, places and counts, with and without a judge, the verdicts of
// every kind and the places. Read back by a strict JSON reader, a record
// gives the same fields (the text fields as valid UTF-8, bytes that are
// none as U+FFFD, null for what is not known); read back by a strict
// RFC 4180 reader, the header row and the record give as many fields,
// named as the JSON members in the same order, and the record's fields are
// the same text, its control characters shown as U+FFFD and a field a
// spreadsheet would run as a formula behind an apostrophe.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/iptext.h"
#include "common/text.h"
#include "engine/report/recordformat.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// One CSV row by RFC 4180: a field is either quoted, with a quote inside
// doubled, or holds no quote, comma, CR or LF. nullopt for anything else.
// Bytes outside printable ASCII are taken as they are: a proxy line may
// hold tabs and UTF-8.
std::optional<std::vector<std::string>> ReadCsvRow(std::string_view row) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (true) {
    std::string field;
    if (pos < row.size() && row[pos] == '"') {
      ++pos;
      while (true) {
        if (pos >= row.size()) return std::nullopt;
        if (row[pos] == '"') {
          if (pos + 1 < row.size() && row[pos + 1] == '"') {
            field.push_back('"');
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        field.push_back(row[pos++]);
      }
    } else {
      while (pos < row.size() && row[pos] != ',') {
        if (row[pos] == '"' || row[pos] == '\r' || row[pos] == '\n') return std::nullopt;
        field.push_back(row[pos++]);
      }
    }
    fields.push_back(std::move(field));
    if (pos == row.size()) return fields;
    if (row[pos] != ',') return std::nullopt;
    ++pos;
  }
}

int IntAt(std::string_view bytes, std::size_t at) {
  std::int32_t value = 0;
  if (bytes.size() >= at + sizeof value) std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// The texts of the input, cut at each 0xff; as many as asked, the missing
// ones empty.
std::vector<std::string> Pieces(std::string_view texts, std::size_t count) {
  std::vector<std::string> pieces;
  while (pieces.size() < count) {
    const auto mark = texts.find('\xff');
    pieces.emplace_back(texts.substr(0, mark));
    texts = mark == std::string_view::npos ? std::string_view() : texts.substr(mark + 1);
  }
  return pieces;
}

// A cell as a spreadsheet gets it: one it would run is behind an
// apostrophe; a text that starts with an apostrophe of its own keeps it as
// it is.
std::string Cell(std::string_view text) {
  std::string want = TerminalText(text);
  if (!want.empty() && std::string_view("=+-@\t").find(want.front()) != std::string_view::npos) {
    want.insert(0, 1, '\'');
  }
  return want;
}

std::string NumberCell(std::int64_t value) {
  return value == 0 ? std::string() : std::to_string(value);
}

// Whether the exit differs from the entry, as the record's reader sees it:
// nothing when either is unknown; two texts naming the same address are the
// same exit.
std::optional<bool> Elsewhere(const CheckRecord& record) {
  if (record.ExitIp.empty() || record.EntryIp.empty()) return std::nullopt;
  const bool same = SameAddress(record.ExitIp, record.EntryIp);
  // The same address text read twice is always the same exit.
  if (record.ExitIp == record.EntryIp && AddressTextToBytes(record.ExitIp)) Check(same);
  return !same;
}

// The cells of the record's csv row, in the header's order.
std::vector<std::string> ExpectedCells(const CheckRecord& record, bool judged, bool verdicts,
                                       bool located) {
  std::vector<std::string> cells{
      Cell(record.Line), std::string(KindName(record.Kind)), std::to_string(record.LatencyMs),
      std::to_string(record.FirstByteMs), std::to_string(record.Attempt)};
  if (judged) {
    cells.push_back(Cell(record.ExitIp));
    cells.emplace_back(AnonymityName(record.Level));
    cells.push_back(NumberCell(record.ExitShared));
    const auto elsewhere = Elsewhere(record);
    cells.emplace_back(!elsewhere ? "" : *elsewhere ? "true" : "false");
  }
  if (verdicts) {
    const bool good = record.Good();
    cells.emplace_back(good ? "good" : "not-good");
    cells.emplace_back(FailReasonName(record.Reason));
    cells.push_back(good ? std::string() : NumberCell(record.Status));
    cells.push_back(Cell(record.Error));
  }
  if (located) {
    cells.push_back(Cell(record.EntryIp));
    cells.push_back(Cell(record.EntryPlace.Country));
    cells.push_back(NumberCell(record.EntryPlace.Asn));
    cells.push_back(Cell(record.EntryPlace.AsOrg));
    if (judged) {
      cells.push_back(Cell(record.ExitPlace.Country));
      cells.push_back(NumberCell(record.ExitPlace.Asn));
      cells.push_back(Cell(record.ExitPlace.AsOrg));
    }
  }
  return cells;
}

// A text member: the text as valid UTF-8, null for an empty text.
void CheckText(const nlohmann::ordered_json& object, const char* name, const std::string& text) {
  if (text.empty()) {
    Check(object.at(name).is_null());
  } else {
    Check(object.at(name) == SanitizeUtf8(text));
  }
}

void CheckNumber(const nlohmann::ordered_json& object, const char* name, std::int64_t value) {
  if (value == 0) {
    Check(object.at(name).is_null());
  } else {
    Check(object.at(name) == value);
  }
}

// The members the judged and located groups add to a json record.
void CheckGroups(const nlohmann::ordered_json& object, const CheckRecord& record, bool judged,
                 bool located) {
  if (judged) {
    CheckText(object, "exit_ip", record.ExitIp);
    Check(object.at("anonymity") == std::string(AnonymityName(record.Level)));
    CheckNumber(object, "exit_shared", record.ExitShared);
    const auto elsewhere = Elsewhere(record);
    Check(elsewhere ? object.at("exits_elsewhere") == *elsewhere
                    : object.at("exits_elsewhere").is_null());
  }
  if (located) {
    CheckText(object, "entry_ip", record.EntryIp);
    CheckText(object, "country", record.EntryPlace.Country);
    CheckNumber(object, "asn", record.EntryPlace.Asn);
    CheckText(object, "as_org", record.EntryPlace.AsOrg);
    if (judged) {
      CheckText(object, "exit_country", record.ExitPlace.Country);
      CheckNumber(object, "exit_asn", record.ExitPlace.Asn);
      CheckText(object, "exit_as_org", record.ExitPlace.AsOrg);
    }
  }
}

// The csv row and the json object name the same fields in the same order,
// and the row's cells are the record's texts as a spreadsheet gets them.
void CheckCsv(const CheckRecord& record, const nlohmann::ordered_json& object, bool judged,
              bool verdicts, bool located) {
  const auto header = ReadCsvRow(CsvHeader(judged, verdicts, located));
  const auto row = ReadCsvRow(FormatRecord(record, OutputFormat::Csv, judged, verdicts, located));
  Check(header && row && header->size() == row->size());
  Check(header->size() == object.size());
  std::size_t i = 0;
  for (const auto& member : object.items()) Check((*header)[i++] == member.key());
  Check(*row == ExpectedCells(record, judged, verdicts, located));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // 25 bytes of numbers and choices, then the texts cut at each 0xff: the
  // line, the exit address, the entry address, the entry's country and AS
  // organisation, the exit's country and AS organisation.
  constexpr std::size_t kHead = 25;
  if (size < kHead) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto flags = static_cast<unsigned char>(input[12]);
  const std::vector<std::string> texts = Pieces(input.substr(kHead), 7);

  CheckRecord record;
  record.Line = texts[0];
  record.ExitIp = texts[1];
  record.LatencyMs = IntAt(input, 0);
  record.FirstByteMs = IntAt(input, 4);
  record.Attempt = IntAt(input, 8);
  record.Kind = static_cast<ProxyKind>(flags % 3);
  record.Level = static_cast<Anonymity>((flags >> 2) % 4);
  const bool judged = (flags & 0x10) != 0;
  const bool located = (flags & 0x20) != 0;
  record.Judged = judged;
  record.EntryIp = texts[2];
  record.EntryPlace = {texts[3], static_cast<std::uint32_t>(IntAt(input, 13)), texts[4]};
  record.ExitPlace = {texts[5], static_cast<std::uint32_t>(IntAt(input, 17)), texts[6]};
  record.ExitShared = IntAt(input, 21);

  const std::string json = FormatRecord(record, OutputFormat::Json, judged, false, located);
  Check(json.find_first_of("\r\n") == std::string::npos);  // one object a line
  const auto object = nlohmann::ordered_json::parse(json, nullptr, false);
  Check(!object.is_discarded() && object.is_object());
  Check(object.size() ==
        5u + (judged ? 4u : 0u) + (located ? 4u : 0u) + (located && judged ? 3u : 0u));
  Check(object.at("proxy") == SanitizeUtf8(record.Line));
  Check(object.at("kind") == std::string(KindName(record.Kind)));
  Check(object.at("latency_ms") == record.LatencyMs);
  Check(object.at("first_byte_ms") == record.FirstByteMs);
  Check(object.at("attempt") == record.Attempt);
  CheckGroups(object, record, judged, located);
  CheckCsv(record, object, judged, false, located);

  // The verdict fields of --all, with an error text a peer may have chosen.
  CheckRecord failed = record;
  failed.Reason = static_cast<FailReason>(1 + static_cast<unsigned>(record.LatencyMs) % 14);
  failed.Status = record.Attempt;
  failed.Error = record.ExitIp;
  const auto verdict = nlohmann::ordered_json::parse(
      FormatRecord(failed, OutputFormat::Json, judged, true, located), nullptr, false);
  Check(!verdict.is_discarded() && verdict.size() == object.size() + 4u);
  Check(verdict.at("status") == "not-good");
  Check(verdict.at("reason") == std::string(FailReasonName(failed.Reason)));
  Check(verdict.at("error") == SanitizeUtf8(failed.Error));
  Check(failed.Status == 0 ? verdict.at("code").is_null() : verdict.at("code") == failed.Status);
  CheckGroups(verdict, failed, judged, located);
  CheckCsv(failed, verdict, judged, true, located);
  // A good record among the verdicts: its failure fields are null.
  const auto good = nlohmann::ordered_json::parse(
      FormatRecord(record, OutputFormat::Json, judged, true, located), nullptr, false);
  Check(!good.is_discarded() && good.size() == verdict.size());
  Check(good.at("status") == "good");
  Check(good.at("reason").is_null() && good.at("code").is_null() && good.at("error").is_null());
  CheckGroups(good, record, judged, located);
  CheckCsv(record, good, judged, true, located);
  const std::string marked = FormatRecord(failed, OutputFormat::Text, judged, true);
  Check(marked.rfind("# not good ", 0) == 0);
  Check(marked.find_first_of("\r\n\x1b") == std::string::npos);
  // The text reaching a terminal or a cell runs nothing: no control
  // character but the tab, whether C0, DEL or C1 (C2 80 to C2 9F in UTF-8),
  // and as many characters as the text had.
  for (const std::string_view text : texts) {
    const std::string shown = TerminalText(text);
    Check(IsValidUtf8(shown));
    std::size_t shownChars = 0;
    std::size_t textChars = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto c = static_cast<unsigned char>(shown[i]);
      Check((c >= 0x20 || c == '\t') && c != 0x7F);
      Check(
          !(c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xA0));
      shownChars += (c & 0xC0) != 0x80;
    }
    const std::string valid = SanitizeUtf8(text);
    for (const char c : valid) textChars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    Check(shownChars == textChars);
  }
  return 0;
}
