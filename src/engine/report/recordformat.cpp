#include "engine/report/recordformat.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/text.h"
#include "engine/check/proxyline.h"

namespace {

FieldValue TextOrNone(const std::string& text) {
  return text.empty() ? FieldValue() : FieldValue(text);
}

FieldValue NumberOrNone(std::int64_t number) {
  return number == 0 ? FieldValue() : FieldValue(number);
}

// A figure the check measured: a record that is not good shows none in the
// window, since its fetch proved nothing.
FieldValue GoodFigure(const CheckRecord& record, int figure) {
  return record.Good() ? FieldValue(std::int64_t{figure}) : FieldValue();
}

const RecordField kRecordFields[] = {
    {.Key = "proxy",
     .Value = [](const CheckRecord& r) { return FieldValue(r.Line); },
     .Header = "Proxy",
     .Place = 0,
     .Width = 200,
     // The window hides passwords unless the operator asks.
     .Shown = [](const CheckRecord& r) { return FieldValue(MaskedProxyLine(r.Line)); }},
    {.Key = "kind",
     .Value = [](const CheckRecord& r) { return FieldValue(std::string(KindName(r.Kind))); },
     .Header = "Kind",
     .Place = 1,
     .Width = 60},
    {.Key = "latency_ms",
     .Value = [](const CheckRecord& r) { return FieldValue(std::int64_t{r.LatencyMs}); },
     .Header = "Latency ms",
     .Place = 4,
     .Figure = true,
     .Width = 80,
     .Shown = [](const CheckRecord& r) { return GoodFigure(r, r.LatencyMs); }},
    {.Key = "first_byte_ms",
     .Value = [](const CheckRecord& r) { return FieldValue(std::int64_t{r.FirstByteMs}); },
     .Header = "First byte ms",
     .Place = 5,
     .Figure = true,
     .Width = 95,
     .Shown = [](const CheckRecord& r) { return GoodFigure(r, r.FirstByteMs); }},
    {.Key = "attempt",
     .Value = [](const CheckRecord& r) { return FieldValue(std::int64_t{r.Attempt}); },
     .Header = "Attempt",
     .Place = 6,
     .Figure = true,
     .Width = 60,
     .Shown = [](const CheckRecord& r) { return GoodFigure(r, r.Attempt); }},

    {.Key = "exit_ip",
     .Carriers = FieldCarriers::Judged,
     .Value = [](const CheckRecord& r) { return TextOrNone(r.ExitIp); },
     .Header = "Exit",
     .Place = 7,
     .Width = 110,
     .Shown = [](const CheckRecord& r) { return FieldValue(r.ExitIp); }},
    {.Key = "anonymity",
     .Carriers = FieldCarriers::Judged,
     .Value = [](const CheckRecord& r) { return FieldValue(std::string(AnonymityName(r.Level))); },
     .Header = "Anonymity",
     .Place = 9,
     .Width = 85,
     .Shown =
         [](const CheckRecord& r) {
           return FieldValue(r.Good() && r.Judged ? std::string(AnonymityName(r.Level))
                                                  : std::string());
         }},
    // As the front end counted them; the window counts the run so far.
    {.Key = "exit_shared",
     .Carriers = FieldCarriers::Judged,
     .Value = [](const CheckRecord& r) { return NumberOrNone(r.ExitShared); },
     .Header = "Shared exit",
     .Place = 8,
     .Figure = true,
     .Shown =
         [](const CheckRecord& r) {
           return r.ExitIp.empty() ? FieldValue() : GoodFigure(r, r.ExitShared);
         }},
    {.Key = "exits_elsewhere",
     .Carriers = FieldCarriers::Judged,
     .Value =
         [](const CheckRecord& r) {
           const auto elsewhere = r.ExitsElsewhere();
           return elsewhere ? FieldValue(*elsewhere) : FieldValue();
         }},

    {.Key = "status",
     .Carriers = FieldCarriers::Verdicts,
     .Value =
         [](const CheckRecord& r) {
           return FieldValue(std::string(r.Good() ? "good" : "not-good"));
         },
     .Header = "Status",
     .Place = 2,
     .Width = 70,
     .Shown =
         [](const CheckRecord& r) {
           return FieldValue(std::string(r.Good() ? "good" : "not good"));
         }},
    {.Key = "reason",
     .Carriers = FieldCarriers::Verdicts,
     .Value =
         [](const CheckRecord& r) {
           return r.Good() ? FieldValue() : FieldValue(std::string(FailReasonName(r.Reason)));
         },
     .Header = "Reason",
     .Place = 3,
     .Width = 110,
     // The window has no column for the code: the reason holds it.
     .Shown =
         [](const CheckRecord& r) {
           if (r.Good()) return FieldValue(std::string());
           std::string text(FailReasonName(r.Reason));
           if (r.Status != 0) text += " (" + std::to_string(r.Status) + ")";
           return FieldValue(std::move(text));
         }},
    {.Key = "code",
     .Carriers = FieldCarriers::Verdicts,
     .Value =
         [](const CheckRecord& r) { return r.Good() ? FieldValue() : NumberOrNone(r.Status); }},
    {.Key = "error",
     .Carriers = FieldCarriers::Verdicts,
     .Value = [](const CheckRecord& r) { return r.Good() ? FieldValue() : FieldValue(r.Error); },
     .Header = "Detail",
     .Place = 11,
     .Shown = [](const CheckRecord& r) { return FieldValue(r.Error); }},

    {.Key = "entry_ip",
     .Carriers = FieldCarriers::Located,
     .Value = [](const CheckRecord& r) { return TextOrNone(r.EntryIp); }},
    {.Key = "country",
     .Carriers = FieldCarriers::Located,
     .Value = [](const CheckRecord& r) { return TextOrNone(r.EntryPlace.Country); },
     // The window files a record under its exit's country when known.
     .Header = "Country",
     .Place = 10,
     .Width = 60,
     .Shown = [](const CheckRecord& r) { return FieldValue(r.Country()); }},
    {.Key = "asn",
     .Carriers = FieldCarriers::Located,
     .Value = [](const CheckRecord& r) { return NumberOrNone(r.EntryPlace.Asn); }},
    {.Key = "as_org",
     .Carriers = FieldCarriers::Located,
     .Value = [](const CheckRecord& r) { return TextOrNone(r.EntryPlace.AsOrg); }},

    {.Key = "exit_country",
     .Carriers = FieldCarriers::LocatedJudged,
     .Value = [](const CheckRecord& r) { return TextOrNone(r.ExitPlace.Country); }},
    {.Key = "exit_asn",
     .Carriers = FieldCarriers::LocatedJudged,
     .Value = [](const CheckRecord& r) { return NumberOrNone(r.ExitPlace.Asn); }},
    {.Key = "exit_as_org",
     .Carriers = FieldCarriers::LocatedJudged,
     .Value = [](const CheckRecord& r) { return TextOrNone(r.ExitPlace.AsOrg); }},
};

std::string JsonValue(const FieldValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* yes = std::get_if<bool>(&value)) return *yes ? "true" : "false";
  if (const auto* text = std::get_if<std::string>(&value)) return JsonString(*text);
  return "null";
}

std::string CsvValue(const FieldValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (const auto* yes = std::get_if<bool>(&value)) return *yes ? "true" : "false";
  if (const auto* text = std::get_if<std::string>(&value)) return CsvField(*text);
  return {};
}

std::string RecordJson(const CheckRecord& record, bool judged, bool verdicts, bool located) {
  std::string out = "{";
  for (const RecordField& field : kRecordFields) {
    if (!CarriesField(field, judged, verdicts, located)) continue;
    if (out.size() > 1) out += ",";
    out += "\"";
    out += field.Key;
    out += "\":" + JsonValue(field.Value(record));
  }
  out += "}";
  return out;
}

std::string RecordCsv(const CheckRecord& record, bool judged, bool verdicts, bool located) {
  std::string out;
  bool first = true;
  for (const RecordField& field : kRecordFields) {
    if (!CarriesField(field, judged, verdicts, located)) continue;
    if (!first) out += ",";
    first = false;
    out += CsvValue(field.Value(record));
  }
  return out;
}

// A record that is not good, marked so that it is never read as a result line.
std::string NotGoodText(const CheckRecord& record) {
  std::string text =
      "# not good " + record.ResultLine() + ": " + std::string(FailReasonName(record.Reason));
  if (!record.Error.empty()) text += " (" + record.Error + ")";
  return TerminalText(text);
}

}  // namespace

std::optional<OutputFormat> OutputFormatFromName(std::string_view name) {
  const std::string lower = LowerAsciiText(name);
  if (lower == "text") return OutputFormat::Text;
  if (lower == "json") return OutputFormat::Json;
  if (lower == "csv") return OutputFormat::Csv;
  return std::nullopt;
}

std::string CsvField(std::string_view raw) {
  const std::string text = TerminalText(raw);
  // The characters that make a spreadsheet read a cell as a formula (a CR,
  // the last of them, is U+FFFD by now). An apostrophe in front, which the
  // spreadsheet does not show, keeps the rest as text.
  const bool formula =
      !text.empty() && std::string_view("=+-@\t").find(text.front()) != std::string_view::npos;
  const bool quote =
      formula || text.find_first_of(",\"\r\n") != std::string::npos ||
      (!text.empty() && (Trim(std::string_view(text).substr(0, 1)).empty() ||
                         Trim(std::string_view(text).substr(text.size() - 1)).empty()));
  if (!quote) return text;
  std::string out = formula ? "\"'" : "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out += "\"";
  return out;
}

std::span<const RecordField> RecordFields() { return kRecordFields; }

bool CarriesField(const RecordField& field, bool judged, bool verdicts, bool located) {
  switch (field.Carriers) {
    case FieldCarriers::Every:
      return true;
    case FieldCarriers::Judged:
      return judged;
    case FieldCarriers::Verdicts:
      return verdicts;
    case FieldCarriers::Located:
      return located;
    case FieldCarriers::LocatedJudged:
      return located && judged;
  }
  return false;
}

FieldValue ShownValue(const RecordField& field, const CheckRecord& record) {
  return field.Shown != nullptr ? field.Shown(record) : field.Value(record);
}

std::string CsvHeader(bool judged, bool verdicts, bool located) {
  std::string header;
  for (const RecordField& field : kRecordFields) {
    if (!CarriesField(field, judged, verdicts, located)) continue;
    if (!header.empty()) header += ",";
    header += field.Key;
  }
  return header;
}

std::string FormatRecord(const CheckRecord& record, OutputFormat format, bool judged, bool verdicts,
                         bool located) {
  switch (format) {
    case OutputFormat::Text:
      break;
    case OutputFormat::Json:
      return RecordJson(record, judged, verdicts, located);
    case OutputFormat::Csv:
      return RecordCsv(record, judged, verdicts, located);
  }
  return record.Good() ? TerminalText(record.ResultLine()) : NotGoodText(record);
}
