#include "engine/report/recordformat.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/text.h"

namespace {

std::string JsonOrNull(const std::string& text) {
  return text.empty() ? std::string("null") : JsonString(text);
}

std::string JsonAsn(std::uint32_t asn) { return asn == 0 ? "null" : std::to_string(asn); }

std::string CsvAsn(std::uint32_t asn) { return asn == 0 ? std::string() : std::to_string(asn); }

std::string Shared(const CheckRecord& record, const char* none) {
  return record.ExitShared == 0 ? std::string(none) : std::to_string(record.ExitShared);
}

std::string Elsewhere(const CheckRecord& record, const char* none) {
  const auto elsewhere = record.ExitsElsewhere();
  return !elsewhere ? std::string(none) : *elsewhere ? "true" : "false";
}

std::string RecordJson(const CheckRecord& record, bool judged, bool verdicts, bool located) {
  std::string out = "{\"proxy\":" + JsonString(record.Line) +
                    ",\"kind\":" + JsonString(KindName(record.Kind)) +
                    ",\"latency_ms\":" + std::to_string(record.LatencyMs) +
                    ",\"first_byte_ms\":" + std::to_string(record.FirstByteMs) +
                    ",\"attempt\":" + std::to_string(record.Attempt);
  if (judged) {
    out +=
        ",\"exit_ip\":" + (record.ExitIp.empty() ? std::string("null") : JsonString(record.ExitIp));
    out += ",\"anonymity\":" + JsonString(AnonymityName(record.Level));
    out += ",\"exit_shared\":" + Shared(record, "null") +
           ",\"exits_elsewhere\":" + Elsewhere(record, "null");
  }
  if (verdicts) {
    const bool good = record.Good();
    out += std::string(",\"status\":") + (good ? "\"good\"" : "\"not-good\"");
    out +=
        ",\"reason\":" + (good ? std::string("null") : JsonString(FailReasonName(record.Reason)));
    out += ",\"code\":" +
           (good || record.Status == 0 ? std::string("null") : std::to_string(record.Status));
    out += ",\"error\":" + (good ? std::string("null") : JsonString(record.Error));
  }
  if (located) {
    out += ",\"entry_ip\":" + JsonOrNull(record.EntryIp) +
           ",\"country\":" + JsonOrNull(record.EntryPlace.Country) +
           ",\"asn\":" + JsonAsn(record.EntryPlace.Asn) +
           ",\"as_org\":" + JsonOrNull(record.EntryPlace.AsOrg);
    if (judged) {
      out += ",\"exit_country\":" + JsonOrNull(record.ExitPlace.Country) +
             ",\"exit_asn\":" + JsonAsn(record.ExitPlace.Asn) +
             ",\"exit_as_org\":" + JsonOrNull(record.ExitPlace.AsOrg);
    }
  }
  out += "}";
  return out;
}

std::string RecordCsv(const CheckRecord& record, bool judged, bool verdicts, bool located) {
  std::string out = CsvField(record.Line) + "," + std::string(KindName(record.Kind)) + "," +
                    std::to_string(record.LatencyMs) + "," + std::to_string(record.FirstByteMs) +
                    "," + std::to_string(record.Attempt);
  if (judged) {
    out += "," + CsvField(record.ExitIp) + "," + std::string(AnonymityName(record.Level)) + "," +
           Shared(record, "") + "," + Elsewhere(record, "");
  }
  if (verdicts) {
    const bool good = record.Good();
    out += std::string(good ? ",good," : ",not-good,") +
           std::string(FailReasonName(record.Reason)) + "," +
           (good || record.Status == 0 ? std::string() : std::to_string(record.Status)) + "," +
           CsvField(record.Error);
  }
  if (located) {
    out += "," + CsvField(record.EntryIp) + "," + CsvField(record.EntryPlace.Country) + "," +
           CsvAsn(record.EntryPlace.Asn) + "," + CsvField(record.EntryPlace.AsOrg);
    if (judged) {
      out += "," + CsvField(record.ExitPlace.Country) + "," + CsvAsn(record.ExitPlace.Asn) + "," +
             CsvField(record.ExitPlace.AsOrg);
    }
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

std::string JsonString(std::string_view text) {
  // The bytes that are no UTF-8 become U+FFFD by the program's own rule
  // first, as in the text and csv formats; nlohmann/json then writes the
  // escapes JSON requires (and, should the two rules ever differ, replaces
  // rather than throws).
  const std::string json = nlohmann::json(SanitizeUtf8(text))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // DEL and the C1 characters (C2 80 to C2 9F in UTF-8) need no escape in
  // JSON, but JSON Lines go to terminals too: escaped, the text is the same
  // for every reader and none of it runs. In valid UTF-8 a C2 byte always
  // starts a character, so the escapes JSON wrote are left alone.
  std::string out;
  out.reserve(json.size());
  const auto appendEscape = [&out](unsigned code) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    out += escape;
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '\x7F') {
      appendEscape(0x7F);
    } else if (c == '\xC2' && i + 1 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) <= 0x9F) {
      appendEscape(static_cast<unsigned char>(json[++i]));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string TerminalText(std::string_view text) {
  const std::string valid = SanitizeUtf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    char32_t cp = 0;
    const std::size_t len = Utf8SequenceAt(valid, pos, &cp);
    // C1 controls: a terminal may read U+009B as CSI, as it reads ESC [.
    const bool control = (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
    if (control) {
      AppendUtf8(out, 0xFFFD);
    } else {
      out.append(valid, pos, len);
    }
    pos += len;
  }
  return out;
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

std::string CsvHeader(bool judged, bool verdicts, bool located) {
  std::string header = "proxy,kind,latency_ms,first_byte_ms,attempt";
  if (judged) header += ",exit_ip,anonymity,exit_shared,exits_elsewhere";
  if (verdicts) header += ",status,reason,code,error";
  if (located) header += ",entry_ip,country,asn,as_org";
  if (located && judged) header += ",exit_country,exit_asn,exit_as_org";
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
