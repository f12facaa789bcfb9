// The json and csv verdict records on arbitrary lines and exit addresses.
// Read back by a strict JSON reader, a record gives the same fields (the
// text fields as valid UTF-8, bytes that are none as U+FFFD); read back by
// a strict RFC 4180 reader, the header row and the record give as many
// fields and the record's fields are the same text, its control characters
// shown as U+FFFD and a field a spreadsheet would run as a formula behind
// an apostrophe.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "engine/recordformat.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // 13 bytes of numbers and choices, then the line, a 0xff, the exit address.
  constexpr std::size_t kHead = 13;
  if (size < kHead) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto flags = static_cast<unsigned char>(input[12]);
  const std::string_view texts = input.substr(kHead);
  const auto mark = texts.find('\xff');

  CheckRecord record;
  record.Line = std::string(texts.substr(0, mark));
  record.ExitIp =
      mark == std::string_view::npos ? std::string() : std::string(texts.substr(mark + 1));
  record.LatencyMs = IntAt(input, 0);
  record.FirstByteMs = IntAt(input, 4);
  record.Attempt = IntAt(input, 8);
  record.Kind = static_cast<ProxyKind>(flags % 3);
  record.Level = static_cast<Anonymity>((flags >> 2) % 4);
  const bool judged = (flags & 0x10) != 0;
  record.Judged = judged;

  const std::string json = FormatRecord(record, OutputFormat::Json, judged);
  Check(json.find_first_of("\r\n") == std::string::npos);  // one object a line
  const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
  Check(!object.is_discarded() && object.is_object());
  Check(object.size() == (judged ? 7u : 5u));
  Check(object.at("proxy") == SanitizeUtf8(record.Line));
  Check(object.at("kind") == std::string(KindName(record.Kind)));
  Check(object.at("latency_ms") == record.LatencyMs);
  Check(object.at("first_byte_ms") == record.FirstByteMs);
  Check(object.at("attempt") == record.Attempt);
  if (judged) {
    if (record.ExitIp.empty()) {
      Check(object.at("exit_ip").is_null());
    } else {
      Check(object.at("exit_ip") == SanitizeUtf8(record.ExitIp));
    }
    Check(object.at("anonymity") == std::string(AnonymityName(record.Level)));
  }

  const auto header = ReadCsvRow(CsvHeader(judged));
  const auto row = ReadCsvRow(FormatRecord(record, OutputFormat::Csv, judged));
  Check(header && row && header->size() == row->size());
  std::vector<std::string> expected{TerminalText(record.Line), std::string(KindName(record.Kind)),
                                    std::to_string(record.LatencyMs),
                                    std::to_string(record.FirstByteMs),
                                    std::to_string(record.Attempt)};
  if (judged) {
    expected.push_back(TerminalText(record.ExitIp));
    expected.emplace_back(AnonymityName(record.Level));
  }
  const std::vector<std::string>& cells = *row;
  for (const std::size_t text : {std::size_t{0}, std::size_t{5}}) {
    if (text >= cells.size()) continue;
    // A cell a spreadsheet would run is one behind an apostrophe; a text
    // that starts with an apostrophe of its own keeps it as it is.
    std::string& want = expected[text];
    if (!want.empty() && std::string_view("=+-@\t").find(want.front()) != std::string_view::npos) {
      want.insert(0, 1, '\'');
    }
  }
  Check(cells == expected);

  // The verdict fields of --all, with an error text a peer may have chosen.
  CheckRecord failed = record;
  failed.Reason = static_cast<FailReason>(1 + static_cast<unsigned>(record.LatencyMs) % 14);
  failed.Status = record.Attempt;
  failed.Error = record.ExitIp;
  const nlohmann::json verdict =
      nlohmann::json::parse(FormatRecord(failed, OutputFormat::Json, judged, true), nullptr, false);
  Check(!verdict.is_discarded() && verdict.size() == (judged ? 11u : 9u));
  Check(verdict.at("status") == "not-good");
  Check(verdict.at("reason") == std::string(FailReasonName(failed.Reason)));
  Check(verdict.at("error") == SanitizeUtf8(failed.Error));
  Check(failed.Status == 0 ? verdict.at("code").is_null() : verdict.at("code") == failed.Status);
  const auto verdictHeader = ReadCsvRow(CsvHeader(judged, true));
  const auto verdictRow = ReadCsvRow(FormatRecord(failed, OutputFormat::Csv, judged, true));
  Check(verdictHeader && verdictRow && verdictHeader->size() == verdictRow->size());
  const std::string marked = FormatRecord(failed, OutputFormat::Text, judged, true);
  Check(marked.rfind("# not good ", 0) == 0);
  Check(marked.find_first_of("\r\n\x1b") == std::string::npos);
  // The text reaching a terminal or a cell runs nothing: no control
  // character but the tab, whether C0, DEL or C1 (C2 80 to C2 9F in UTF-8),
  // and as many characters as the text had.
  for (const std::string_view text :
       {std::string_view(record.Line), std::string_view(record.ExitIp)}) {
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
