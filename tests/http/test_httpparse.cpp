/*
 * Feeds strings and lists of lines straight into the HTTP/1.x parsers, with no socket involved.
 * Lines arrive with their line ends already removed, and an empty string stands for the empty line
 * that closes a header block. The parsers for header blocks, field lines and cookies write into
 * objects the caller owns, and some of these, such as the line list, the byte counter and the
 * cookie list, are read as well as changed. Table rows carry a name that is printed with a failed
 * check, so a failure points to its row and the remaining rows still run.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "net/http/httpparse.h"

namespace {

// Code 0 stands for a missing, non-numeric or overflowing code, and a bad code does not cost the
// reason: "HTTP/1.1 OK fine" gives 0 and "fine". The value 99999999999 is above the 32-bit maximum
// of 2147483647 and becomes 0 rather than being clamped. Runs of blanks between the parts, and
// blanks after the reason, are dropped.
TEST(DecodeStatusLine, CodeAndReason) {
  struct Row {
    const char* name;
    const char* line;
    std::int32_t code;
    const char* reason;
  };
  const Row rows[] = {
      {"code alone", "HTTP/1.1 200", 200, ""},
      {"with reason", "HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"version alone", "HTTP/1.1", 0, ""},
      {"blanks around code", "HTTP/1.0   301   Moved  ", 301, "Moved"},
      {"code not a number", "HTTP/1.1 OK fine", 0, "fine"},
      {"trailing blank after code", "HTTP/1.1 204 ", 204, ""},
      {"code overflows", "HTTP/1.1 99999999999 Big", 0, "Big"},
      {"lower-case prefix", "http/1.1 100 Continue", 100, "Continue"},
  };
  for (const Row& row : rows) {
    const TStatusLine status = DecodeStatusLine(row.line);
    EXPECT_EQ(status.Code, row.code) << row.name;
    EXPECT_EQ(status.Reason, row.reason) << row.name;
  }
}

// Only the first five characters decide, so a bare "hTtP/" passes without a version or code, while
// one blank in front is enough to fail.
TEST(IsStatusLine, PrefixInAnyCase) {
  EXPECT_TRUE(IsStatusLine("HTTP/1.1 200 OK"));
  EXPECT_TRUE(IsStatusLine("hTtP/"));
  EXPECT_FALSE(IsStatusLine("HTTP"));
  EXPECT_FALSE(IsStatusLine(" HTTP/1.1 200"));
  EXPECT_FALSE(IsStatusLine("<html>"));
}

// Takes the lines by value because ParseHeaderBlock rewrites the list it is given when it joins
// folded lines. The copy absorbs that change, so callers can pass a const row. Reading starts at
// index 0, so the list must hold no status line.
THeaderBlock Parse(std::vector<std::string> raw, bool proxyMode = false) {
  THeaderBlock block;
  ParseHeaderBlock(raw, 0, proxyMode, block);
  return block;
}

// A length error and a coding error differ in their effect. In these rows a bad Content-Length
// alone sets only FramingInvalid, while a final coding other than chunked sets FramingInvalid and
// CloseAfter together.
TEST(ParseHeaderBlock, FramingFromContentLengthAndTransferEncoding) {
  using enum TTransferEncoding;
  struct Row {
    const char* name;
    std::vector<std::string> raw;
    TTransferEncoding encoding;
    // The value -1 means no usable length, which keeps it apart from a real length of 0. A length
    // can stay set beside TE_CHUNKED, so the encoding has to be looked at first.
    std::int64_t length;
    bool invalid;  // the framing cannot be trusted
    bool close;    // the framing ends the connection
  };
  // Lengths are compared as numbers, not as text: "5" and "005" on two lines agree on 5, while "5,
  // 7" gives no length. Twenty nines exceed 9223372036854775807 and are clamped to it, still as a
  // valid length. With chunked last in the codings, even "Content-Length: -5" leaves the framing
  // valid and only forces the close.
  const Row rows[] = {
      {"no framing header", {"Server: x", ""}, TE_UNKNOWN, -1, false, false},
      {"content length", {"Content-Length: 12", ""}, TE_IDENTITY, 12, false, false},
      {"zero length is sized", {"content-length: 0", ""}, TE_IDENTITY, 0, false, false},
      {"no blank after the colon", {"Content-Length:12", ""}, TE_IDENTITY, 12, false, false},
      {"tab after the colon", {"Content-Length:\t12", ""}, TE_IDENTITY, 12, false, false},
      {"blanks after the value", {"Content-Length: 12 \t", ""}, TE_IDENTITY, 12, false, false},
      {"leading zeros", {"Content-Length: 007", ""}, TE_IDENTITY, 7, false, false},
      {"beyond 32 bits", {"Content-Length: 5000000000", ""}, TE_IDENTITY, 5000000000, false, false},
      {"beyond 64 bits reads as the largest length",
       {"Content-Length: 99999999999999999999", ""},
       TE_IDENTITY,
       std::numeric_limits<std::int64_t>::max(),
       false,
       false},
      {"folded length", {"Content-Length:", " 9", ""}, TE_IDENTITY, 9, false, false},
      // RFC 9112 section 6.3, item 5: a list of one value, or the same value
      // twice, is one length; anything else is no length at all.
      {"list of equal values", {"Content-Length: 5, 5", ""}, TE_IDENTITY, 5, false, false},
      {"equal values on two lines",
       {"Content-Length: 5", "Content-Length: 005", ""},
       TE_IDENTITY,
       5,
       false,
       false},
      {"bad number", {"Content-Length: 1x", ""}, TE_UNKNOWN, -1, true, false},
      {"negative", {"Content-Length: -5", ""}, TE_UNKNOWN, -1, true, false},
      {"plus sign", {"Content-Length: +5", ""}, TE_UNKNOWN, -1, true, false},
      {"sign without digits", {"Content-Length: +", ""}, TE_UNKNOWN, -1, true, false},
      {"empty value", {"Content-Length:", ""}, TE_UNKNOWN, -1, true, false},
      {"hexadecimal", {"Content-Length: 0x10", ""}, TE_UNKNOWN, -1, true, false},
      {"blank inside the number", {"Content-Length: 1 2", ""}, TE_UNKNOWN, -1, true, false},
      {"different values on two lines",
       {"Content-Length: 5", "Content-Length: 7", ""},
       TE_UNKNOWN,
       -1,
       true,
       false},
      {"list of different values", {"Content-Length: 5, 7", ""}, TE_UNKNOWN, -1, true, false},
      {"list with an empty element", {"Content-Length: 5,", ""}, TE_UNKNOWN, -1, true, false},
      {"chunked", {"Transfer-Encoding: chunked", ""}, TE_CHUNKED, -1, false, false},
      {"chunked without a blank", {"Transfer-Encoding:chunked", ""}, TE_CHUNKED, -1, false, false},
      {"chunked in capitals", {"transfer-encoding: CHUNKED", ""}, TE_CHUNKED, -1, false, false},
      {"chunked last of a list",
       {"Transfer-Encoding: gzip, Chunked", ""},
       TE_CHUNKED,
       -1,
       false,
       false},
      {"chunked last over two lines",
       {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked", ""},
       TE_CHUNKED,
       -1,
       false,
       false},
      // A response whose final coding is not chunked would run to the
      // close still coded: no body this client can read.
      {"a coding that only contains chunked",
       {"Transfer-Encoding: notchunked", ""},
       TE_UNKNOWN,
       -1,
       true,
       true},
      {"chunked not last", {"Transfer-Encoding: chunked, gzip", ""}, TE_UNKNOWN, -1, true, true},
      {"chunked not last over two lines",
       {"Transfer-Encoding: chunked", "Transfer-Encoding: gzip", ""},
       TE_UNKNOWN,
       -1,
       true,
       true},
      {"empty coding", {"Transfer-Encoding:", ""}, TE_UNKNOWN, -1, true, true},
      // Item 3: Transfer-Encoding wins over any Content-Length, valid or
      // not, and the connection is not kept.
      {"chunked before length",
       {"Transfer-Encoding: chunked", "Content-Length: 5", ""},
       TE_CHUNKED,
       5,
       false,
       true},
      {"length before chunked",
       {"Content-Length: 5", "Transfer-Encoding: gzip, Chunked", ""},
       TE_CHUNKED,
       5,
       false,
       true},
      {"chunked beside a bad length",
       {"Content-Length: -5", "Transfer-Encoding: chunked", ""},
       TE_CHUNKED,
       -1,
       false,
       true},
      {"coding to the close beside a length",
       {"Content-Length: 5", "Transfer-Encoding: gzip", ""},
       TE_UNKNOWN,
       -1,
       true,
       true},
  };
  for (const Row& row : rows) {
    // Each row gets a new block, so a length or coding found in one row cannot leak into the next.
    const THeaderBlock block = Parse(row.raw);
    EXPECT_EQ(block.TransferEncoding, row.encoding) << row.name;
    EXPECT_EQ(block.ContentLength, row.length) << row.name;
    EXPECT_EQ(block.FramingInvalid, row.invalid) << row.name;
    EXPECT_EQ(block.CloseAfter, row.close) << row.name;
  }
}

// A folded line is appended to the one before it and removed from the list. Here "X-Long: a" and
// "\tb" become "X-Long: a b", the tab turning into one space, and the six lines shrink to five.
// Indexes taken before the call may therefore be off after it.
TEST(ParseHeaderBlock, UnfoldsInPlaceAndKeepsContentTypeAsReceived) {
  std::vector<std::string> lines = {
      "HTTP/1.1 200 OK", "Content-Type: Text/HTML; charset=x", "X-Long: a", "\tb", "Server: s", ""};
  THeaderBlock block;
  ParseHeaderBlock(lines, 1, false, block);
  const std::vector<std::string> expected = {
      "HTTP/1.1 200 OK", "Content-Type: Text/HTML; charset=x", "X-Long: a b", "Server: s", ""};
  EXPECT_EQ(lines, expected);
  // This must stop the test on failure, because the next line dereferences the optional.
  ASSERT_TRUE(block.ContentType.has_value());
  EXPECT_EQ(*block.ContentType, "Text/HTML; charset=x");
  // A missing header leaves the optional empty. When it is present, blanks and tabs around the
  // value are trimmed but its letter case is kept.
  EXPECT_FALSE(Parse({"Server: s", ""}).ContentType.has_value());
  EXPECT_EQ(Parse({"Content-Type:x", ""}).ContentType, std::optional<std::string>("x"));
  EXPECT_EQ(Parse({"Content-Type:\ttext/plain ", ""}).ContentType,
            std::optional<std::string>("text/plain"));
}

TEST(ParseHeaderBlock, LinesBeforeFirstAreNotRead) {
  // The status line is no header line, whatever it holds.
  std::vector<std::string> lines = {"Content-Length: 5", "Server: s", ""};
  THeaderBlock block;
  ParseHeaderBlock(lines, 1, false, block);
  EXPECT_EQ(block.TransferEncoding, TTransferEncoding::TE_UNKNOWN);
  EXPECT_EQ(block.ContentLength, -1);
}

// The mode selects the one header that counts: Connection when direct, Proxy-Connection in proxy
// mode. The other one is ignored even if it says close. Letter case does not matter, and close
// wins over a keep-alive in the same line.
TEST(ParseHeaderBlock, CloseHeaderDependsOnProxyMode) {
  struct Row {
    const char* name;
    const char* line;
    bool proxyMode;
    bool close;
  };
  const Row rows[] = {
      {"direct, Connection close", "Connection: close", false, true},
      {"direct, Proxy-Connection close", "Proxy-Connection: close", false, false},
      {"proxy, Connection close", "Connection: close", true, false},
      {"proxy, Proxy-Connection close", "Proxy-Connection: Close", true, true},
      {"direct, keep-alive", "Connection: keep-alive", false, false},
      {"direct, close anywhere in the line", "connection: Keep-Alive, CLOSE", false, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Parse({row.line, ""}, row.proxyMode).CloseAfter, row.close) << row.name;
  }
}

// Lines are pulled one at a time from a callback until the empty line, a failed read or a limit.
// The byte counter is passed in and out, so one limit can span the status line and the fields
// after it.
TEST(ReadFieldLines, ReadsFieldLinesUpToTheEmptyLine) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;  // what the connection holds
    // The line limit comes first and the byte limit second. A 0 turns that limit off, as {2, 0}
    // and {0, 8} do for one limit each.
    TFieldLimits limits;
    std::size_t preset;  // bytes the head held before
    TFieldsEnd end;
    std::vector<std::string> fields;
    // Shows that reading stops on time: the line that breaks a limit is counted here, while lines
    // after the end, such as "next", stay with the connection.
    std::size_t linesRead;
  };
  // Every line costs its length plus 2 for CR LF. With a limit of 11, "A: 1" takes 6 and "B: 2"
  // would make 12, so the second is refused and not stored. With 18 bytes preset, one field and
  // the empty line reach 18 + 6 + 2 = 26, which fits a limit of 26 but not 25.
  const Row rows[] = {
      {"no fields", {"", "HTTP/1.1 200 OK"}, {}, 0, TFieldsEnd::Complete, {}, 1},
      {"two fields",
       {"A: 1", "B: 2", "", "next"},
       {},
       0,
       TFieldsEnd::Complete,
       {"A: 1", "B: 2"},
       3},
      {"connection ends first", {"A: 1"}, {}, 0, TFieldsEnd::ReadFailed, {"A: 1"}, 1},
      {"nothing at all", {}, {}, 0, TFieldsEnd::ReadFailed, {}, 0},
      {"as many fields as allowed", {"A", "B", ""}, {2, 0}, 0, TFieldsEnd::Complete, {"A", "B"}, 3},
      {"one field too many",
       {"A", "B", "C", ""},
       {2, 0},
       0,
       TFieldsEnd::TooManyLines,
       {"A", "B"},
       3},
      // "A: 1" CR LF and the empty line's CR LF: 8 bytes.
      {"exactly as many bytes as allowed",
       {"A: 1", ""},
       {0, 8},
       0,
       TFieldsEnd::Complete,
       {"A: 1"},
       2},
      {"the empty line one byte over", {"A: 1", ""}, {0, 7}, 0, TFieldsEnd::TooLarge, {"A: 1"}, 2},
      {"a field over is not kept",
       {"A: 1", "B: 2", ""},
       {0, 11},
       0,
       TFieldsEnd::TooLarge,
       {"A: 1"},
       2},
      {"the status line counts", {"A: 1", ""}, {0, 25}, 18, TFieldsEnd::TooLarge, {"A: 1"}, 2},
      {"the status line leaves room", {"A: 1", ""}, {0, 26}, 18, TFieldsEnd::Complete, {"A: 1"}, 2},
      {"one long line", {std::string(100, 'x'), ""}, {0, 64}, 0, TFieldsEnd::TooLarge, {}, 1},
  };
  for (const Row& row : rows) {
    std::size_t next = 0;
    // Stands in for the connection. It holds the read position by reference, so setting that back
    // to 0 replays the same lines for the second pass, and returning false plays a connection that
    // has ended.
    auto readLine = [&row, &next](std::string& line) {
      if (next >= row.lines.size()) return false;
      line = row.lines[next++];
      return true;
    };
    std::vector<std::string> fields;
    std::size_t bytes = row.preset;
    EXPECT_EQ(ReadFieldLines(readLine, row.limits, bytes, &fields), row.end) << row.name;
    EXPECT_EQ(fields, row.fields) << row.name;
    EXPECT_EQ(next, row.linesRead) << row.name;
    // The bound is checked only where a byte limit is set and was not broken, since after TooLarge
    // the counter may lie past the limit.
    if (row.limits.MaxBytes > 0 && row.end != TFieldsEnd::TooLarge) {
      EXPECT_LE(bytes, row.limits.MaxBytes) << row.name;
    }
    // Without a list the same lines are read and counted.
    next = 0;
    // The second pass starts from the same preset with a null list. It must end the same way and
    // count the same bytes, so callers may discard fields without weakening the limits.
    std::size_t counted = row.preset;
    EXPECT_EQ(ReadFieldLines(readLine, row.limits, counted, nullptr), row.end) << row.name;
    EXPECT_EQ(counted, bytes) << row.name;
  }
}

// Digits must start at the first character, and only a blank, a tab, a semicolon or the end of the
// line may follow them. An empty optional marks a malformed size, which keeps it apart from a real
// 0.
TEST(ParseChunkSize, SizeLineForms) {
  struct Row {
    const char* name;
    const char* line;
    std::optional<std::int32_t> size;
  };
  // "1a" is 1 * 16 + 10 = 26. The limit is on the value, not on the number of digits, so a long
  // run of leading zeros still gives 26, while 80000000 is one past the largest signed 32-bit
  // value and is refused.
  const Row rows[] = {
      {"plain", "1a", 26},
      {"extension", "1a;name=value", 26},
      {"blank then extension", "1A ;x", 26},
      {"text after blank", "10 junk", 16},
      {"zero", "0", 0},
      {"zero with extension", "0;x", 0},
      // No size at all is no end of the body (RFC 9112 section 7.1).
      {"leading blank", " 1a", std::nullopt},
      {"leading tab", "\t1a", std::nullopt},
      {"tab before extension", "1a\t;x", 26},
      {"not hex", "ZZZZ", std::nullopt},
      {"hex then junk", "1g", std::nullopt},
      {"sign", "-1", std::nullopt},
      {"hex prefix", "0x1a", std::nullopt},
      {"empty", "", std::nullopt},
      {"extension alone", ";name=value", std::nullopt},
      {"leading zeros", "00000000000000001a", 26},
      {"largest", "7fffffff", INT32_MAX},
      {"past signed range", "80000000", std::nullopt},
      {"past 32 bits", "100000000", std::nullopt},
      {"huge", "ffffffffffffffffffff", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ParseChunkSize(row.line), row.size) << row.name;
  }
}

// The same list goes through every call, so each step builds on the cookies left by the one
// before. Attributes after the first semicolon are not stored.
TEST(StoreCookies, SetReplaceRemove) {
  std::vector<std::string> cookies;
  StoreCookies({"HTTP/1.1 200 OK", "Set-Cookie: a=1; Path=/", "Server: x", ""}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1"}));

  // Names match in any letter case, and a replacement keeps the old position but takes the new
  // spelling: "A=3" lands where "a=1" was. Blanks around the name and the value are trimmed.
  StoreCookies({"set-cookie: b = 2 ", "SET-COOKIE: A=3"}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"A=3", "b=2"}));

  // An empty value removes the cookie instead of storing an empty one.
  StoreCookies({"Set-Cookie: A="}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"b=2"}));

  // Without an equals sign the text serves as both name and value.
  StoreCookies({"Set-Cookie: flag"}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"b=2", "flag=flag"}));

  // Removing a cookie that is not there changes nothing, and the header name must match as a
  // whole, so X-Set-Cookie is passed over.
  StoreCookies({"Set-Cookie: missing=; Max-Age=0", "X-Set-Cookie: c=1"}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"b=2", "flag=flag"}));
}

// The search stops at the first name that matches without regard to case. For this reason "X="
// removes "x=9", the earlier entry, and leaves "X=2", although the latter has the exact spelling.
TEST(StoreCookies, OnlyTheFirstOfDuplicateNamesChanges) {
  std::vector<std::string> cookies = {"x=1", "X=2"};
  StoreCookies({"Set-Cookie: x=9"}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"x=9", "X=2"}));
  StoreCookies({"Set-Cookie: X="}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"X=2"}));
}

}  // namespace
