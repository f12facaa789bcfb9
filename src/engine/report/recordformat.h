// The verdict records of a run as the command line and the results window
// write them:
//
//   text  the result line                   1.2.3.4:1080 - socks5
//   json  one object a line (JSON Lines)    {"proxy":"1.2.3.4:1080","kind":"socks5",
//                                            "latency_ms":231,"first_byte_ms":120,
//                                            "attempt":1,"exit_ip":"5.6.7.8",
//                                            "anonymity":"elite","exit_shared":1,
//                                            "exits_elsewhere":true}
//   csv   the same fields, a header row first, RFC 4180 quoting
//
// exit_ip and anonymity are written only in a run with a judge, with
// exit_shared (how many good lines of the run exit from the same address,
// as the front end counted them) and exits_elsewhere (true when the exit
// address is another than the one the proxy was reached at); what is not
// known is null in JSON and empty in CSV. The
// proxy is the line as the operator wrote it, credentials included.
//
// With the verdicts of every kind (--all), json and csv gain "status"
// ("good" or "not-good"), "reason" (FailReasonName), "code" (the HTTP status
// or SOCKS reply code behind it) and "error" (the failure in words); they
// are null, or empty, for a good record. A record that is not good is
// written in the text format as
//   # not good 1.2.3.4:1080 - socks5: refused (10061 Connection refused)
// so that nothing reading result lines takes it for one.
//
// In a run with a country or AS database (located), json and csv gain
// "entry_ip" (the address the proxy's host stood for), "country" (ISO
// 3166 code), "asn" and "as_org" of it, and with a judge "exit_country",
// "exit_asn" and "exit_as_org" of the exit address; what is not known is
// null, or empty.
//
// A line comes from a list anyone may have written, and a peer may send
// anything: the text and csv formats reach terminals and spreadsheets, so
// there every control character becomes U+FFFD, and a csv cell that a
// spreadsheet would run as a formula is made plain text. JSON escapes
// what it must and keeps the text as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/check/checktypes.h"

enum class OutputFormat : std::uint8_t { Text, Json, Csv };

// "text", "json" or "csv" (any letter case).
std::optional<OutputFormat> OutputFormatFromName(std::string_view name);

// The records that carry a field: every one, those of a run with a judge,
// with the verdicts of every kind (--all), with a country or AS database,
// or with both a database and a judge.
enum class FieldCarriers : std::uint8_t { Every, Judged, Verdicts, Located, LocatedJudged };

// A field's value: none (null in JSON, an empty cell in CSV and in the
// window), a number, yes or no (true or false), or text.
using FieldValue = std::variant<std::monostate, std::int64_t, bool, std::string>;

// One field of the records. Key names it in JSON and heads its CSV column;
// the formats write Value. With a Header the results window shows it too,
// as the column at Place (from 0 at the left), right-aligned when it is a
// Figure, Width pixels wide at first (0: the view's width); the cell shows
// Shown where the window's wording differs from the written one.
struct RecordField {
  std::string_view Key;
  FieldCarriers Carriers = FieldCarriers::Every;
  FieldValue (*Value)(const CheckRecord&) = nullptr;
  std::string_view Header = {};
  int Place = -1;
  bool Figure = false;
  int Width = 0;
  FieldValue (*Shown)(const CheckRecord&) = nullptr;
};

// Every field, in the order the formats write them. A new field is a row
// of this table and its value.
std::span<const RecordField> RecordFields();
// Whether the records of a run like this carry the field.
bool CarriesField(const RecordField& field, bool judged, bool verdicts, bool located);
// What the results window shows of the field for the record.
FieldValue ShownValue(const RecordField& field, const CheckRecord& record);

// One CSV field of TerminalText(text): quoted, with its quotes doubled,
// when it holds a comma, a quote or a blank at either end. A field that
// begins with "=", "+", "-", "@" or a tab (or a CR, which TerminalText has
// replaced), which spreadsheets take for the start of a formula, gets a
// leading apostrophe inside its quotes: the cell then shows the text as
// it stands.
std::string CsvField(std::string_view text);

// The header row of the csv format, without its line end.
std::string CsvHeader(bool judged, bool verdicts = false, bool located = false);
// One record in the format, without its line end.
std::string FormatRecord(const CheckRecord& record, OutputFormat format, bool judged,
                         bool verdicts = false, bool located = false);
