// The verdict records of a run as the command line writes them:
//
//   text  the result line                   1.2.3.4:1080 - socks5
//   json  one object a line (JSON Lines)    {"proxy":"1.2.3.4:1080","kind":"socks5",
//                                            "latency_ms":231,"first_byte_ms":120,
//                                            "attempt":1,"exit_ip":"5.6.7.8",
//                                            "anonymity":"elite"}
//   csv   the same fields, a header row first, RFC 4180 quoting
//
// exit_ip and anonymity are written only in a run with a judge; an exit
// address the judge did not name is null in JSON and empty in CSV. The
// proxy is the line as the operator wrote it, credentials included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/checktypes.h"

enum class OutputFormat : std::uint8_t { Text, Json, Csv };

// "text", "json" or "csv" (any letter case).
std::optional<OutputFormat> OutputFormatFromName(std::string_view name);

// A JSON string, quotes included: every character that JSON requires to be
// escaped is, and bytes that are no UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);
// One CSV field: quoted, with its quotes doubled, when it holds a comma, a
// quote, a line break or a blank at either end.
std::string CsvField(std::string_view text);

// The header row of the csv format, without its line end.
std::string CsvHeader(bool judged);
// One record in the format, without its line end.
std::string FormatRecord(const CheckRecord& record, OutputFormat format, bool judged);
