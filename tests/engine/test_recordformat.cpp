// The verdict records as the command line writes them: the result line,
// JSON and CSV, with what a peer or a list wrote made inert.
#include "engine/report/recordformat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RecordFormat, QuotesAndEscapesTheLineAsWritten) {
  CheckRecord record;
  record.Line = "u\"s,\\r:p\x01@h:1";
  record.Kind = ProxyKind::SOCKS4;
  record.LatencyMs = 231;
  record.FirstByteMs = 120;
  record.Attempt = 2;
  // The control character reaches no terminal and no cell; JSON escapes it.
  EXPECT_EQ(FormatRecord(record, OutputFormat::Text, false), "u\"s,\\r:p\xEF\xBF\xBD@h:1 - socks4");
  EXPECT_EQ(FormatRecord(record, OutputFormat::Json, false),
            R"({"proxy":"u\"s,\\r:p\u0001@h:1","kind":"socks4","latency_ms":231,)"
            R"("first_byte_ms":120,"attempt":2})");
  EXPECT_EQ(FormatRecord(record, OutputFormat::Csv, false),
            "\"u\"\"s,\\r:p\xEF\xBF\xBD@h:1\",socks4,231,120,2");
  record.Judged = true;
  record.Level = Anonymity::Unknown;
  EXPECT_EQ(FormatRecord(record, OutputFormat::Json, true),
            R"({"proxy":"u\"s,\\r:p\u0001@h:1","kind":"socks4","latency_ms":231,)"
            R"("first_byte_ms":120,"attempt":2,"exit_ip":null,"anonymity":"unknown",)"
            R"("exit_shared":null,"exits_elsewhere":null})");
  record.Line = " 1.2.3.4:80";
  record.ExitIp = "5.6.7.8";
  record.Level = Anonymity::Elite;
  EXPECT_EQ(FormatRecord(record, OutputFormat::Csv, true),
            "\" 1.2.3.4:80\",socks4,231,120,2,5.6.7.8,elite,,");
  EXPECT_EQ(CsvHeader(true),
            "proxy,kind,latency_ms,first_byte_ms,attempt,exit_ip,anonymity,exit_shared,"
            "exits_elsewhere");
  // Counted, and reached at another address than the exit: a gateway.
  record.ExitShared = 3;
  record.EntryIp = "1.2.3.4";
  EXPECT_EQ(FormatRecord(record, OutputFormat::Csv, true),
            "\" 1.2.3.4:80\",socks4,231,120,2,5.6.7.8,elite,3,true");
  record.EntryIp = "5.6.7.8";
  EXPECT_TRUE(FormatRecord(record, OutputFormat::Json, true)
                  .ends_with(R"("exit_shared":3,"exits_elsewhere":false})"));
}

// Text from a peer or a list reaches a terminal or a spreadsheet cell
// inert: control characters (C0 but the tab, DEL, C1) become U+FFFD, and a
// cell that a spreadsheet would take for a formula gets a leading
// apostrophe inside its quotes. Ordinary values stay as they are.
TEST(RecordFormat, CsvFieldsAndResultLinesAreInert) {
  struct Case {
    const char* name;
    std::string text;
    std::string csv;
    std::string shown;  // as the text format shows it
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"Address", "1.2.3.4:80", "1.2.3.4:80", "1.2.3.4:80"},
      {"Ipv6", "[2001:db8::1]:1080", "[2001:db8::1]:1080", "[2001:db8::1]:1080"},
      {"BlankAtStart", " 1.2.3.4:80", "\" 1.2.3.4:80\"", " 1.2.3.4:80"},
      {"Empty", "", "", ""},
      {"TabInside", "a\tb@h:1", "a\tb@h:1", "a\tb@h:1"},
      {"Utf8", "j\xC3\xBCrgen:pw@h:1", "j\xC3\xBCrgen:pw@h:1", "j\xC3\xBCrgen:pw@h:1"},
      {"Equals", "=1+1@h:1", "\"'=1+1@h:1\"", "=1+1@h:1"},
      {"Plus", "+1:pw@h:1", "\"'+1:pw@h:1\"", "+1:pw@h:1"},
      {"Minus", "-1:pw@h:1", "\"'-1:pw@h:1\"", "-1:pw@h:1"},
      {"At", "@h:1", "\"'@h:1\"", "@h:1"},
      {"TabFirst", "\tx@h:1", "\"'\tx@h:1\"", "\tx@h:1"},
      {"CarriageReturnFirst", "\r=1", r + "=1", r + "=1"},
      {"FormulaWithQuotes", "=HYPERLINK(\"http://evil.invalid/\",\"x\")",
       "\"'=HYPERLINK(\"\"http://evil.invalid/\"\",\"\"x\"\")\"",
       "=HYPERLINK(\"http://evil.invalid/\",\"x\")"},
      {"EscapeSequences", "u\x1b[31mRED\x1b]0;title\x07@h:1",
       "u" + r + "[31mRED" + r + "]0;title" + r + "@h:1",
       "u" + r + "[31mRED" + r + "]0;title" + r + "@h:1"},
      {"LineBreak", "a\nb", "a" + r + "b", "a" + r + "b"},
      {"Delete", "a\x7f", "a" + r, "a" + r},
      {"C1ControlAsUtf8",
       "a\xC2\x9B"
       "2J",
       "a" + r + "2J", "a" + r + "2J"},
      {"NoUtf8", "a\x9b", "a" + r, "a" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CsvField(c.text), c.csv);
    CheckRecord record;
    record.Line = c.text;
    record.Kind = ProxyKind::HTTP;
    EXPECT_EQ(FormatRecord(record, OutputFormat::Text, false), c.shown + " - http");
    // An exit address is a cell of its own.
    record.Judged = true;
    record.ExitIp = c.text;
    const std::string row = FormatRecord(record, OutputFormat::Csv, true);
    EXPECT_TRUE(row.ends_with("," + c.csv + ",unknown,,")) << row;
  }
}

}  // namespace
