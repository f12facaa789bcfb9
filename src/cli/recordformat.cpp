#include "cli/recordformat.h"

#include <algorithm>
#include <cstdio>

#include "common/text.h"

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string RecordJson(const CheckRecord& record, bool judged) {
  std::string out = "{\"proxy\":" + JsonString(record.Line) +
                    ",\"kind\":" + JsonString(KindName(record.Kind)) +
                    ",\"latency_ms\":" + std::to_string(record.LatencyMs) +
                    ",\"first_byte_ms\":" + std::to_string(record.FirstByteMs) +
                    ",\"attempt\":" + std::to_string(record.Attempt);
  if (judged) {
    out +=
        ",\"exit_ip\":" + (record.ExitIp.empty() ? std::string("null") : JsonString(record.ExitIp));
    out += ",\"anonymity\":" + JsonString(AnonymityName(record.Level));
  }
  out += "}";
  return out;
}

std::string RecordCsv(const CheckRecord& record, bool judged) {
  std::string out = CsvField(record.Line) + "," + std::string(KindName(record.Kind)) + "," +
                    std::to_string(record.LatencyMs) + "," + std::to_string(record.FirstByteMs) +
                    "," + std::to_string(record.Attempt);
  if (judged) {
    out += "," + CsvField(record.ExitIp) + "," + std::string(AnonymityName(record.Level));
  }
  return out;
}

}  // namespace

std::optional<OutputFormat> OutputFormatFromName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), LowerAscii);
  if (lower == "text") return OutputFormat::Text;
  if (lower == "json") return OutputFormat::Json;
  if (lower == "csv") return OutputFormat::Csv;
  return std::nullopt;
}

std::string JsonString(std::string_view text) {
  const std::string valid = SanitizeUtf8(text);
  std::string out = "\"";
  for (char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string CsvField(std::string_view text) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!text.empty() && (Trim(text.substr(0, 1)).empty() ||
                                        Trim(text.substr(text.size() - 1)).empty()));
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out += "\"";
  return out;
}

std::string CsvHeader(bool judged) {
  std::string header = "proxy,kind,latency_ms,first_byte_ms,attempt";
  if (judged) header += ",exit_ip,anonymity";
  return header;
}

std::string FormatRecord(const CheckRecord& record, OutputFormat format, bool judged) {
  switch (format) {
    case OutputFormat::Text:
      break;
    case OutputFormat::Json:
      return RecordJson(record, judged);
    case OutputFormat::Csv:
      return RecordCsv(record, judged);
  }
  return record.ResultLine();
}
