#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "net/http/httpparse.h"

namespace {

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

TEST(IsStatusLine, PrefixInAnyCase) {
  EXPECT_TRUE(IsStatusLine("HTTP/1.1 200 OK"));
  EXPECT_TRUE(IsStatusLine("hTtP/"));
  EXPECT_FALSE(IsStatusLine("HTTP"));
  EXPECT_FALSE(IsStatusLine(" HTTP/1.1 200"));
  EXPECT_FALSE(IsStatusLine("<html>"));
}

THeaderBlock Parse(std::vector<std::string> raw, bool proxyMode = false) {
  THeaderBlock block;
  ParseHeaderBlock(raw, proxyMode, block);
  return block;
}

TEST(ParseHeaderBlock, FramingFromContentLengthAndTransferEncoding) {
  struct Row {
    const char* name;
    std::vector<std::string> raw;
    TTransferEncoding encoding;
    std::int64_t length;
  };
  const Row rows[] = {
      {"no framing header", {"Server: x", ""}, TTransferEncoding::TE_UNKNOWN, -1},
      {"content length", {"Content-Length: 12", ""}, TTransferEncoding::TE_IDENTITY, 12},
      {"zero length is sized", {"content-length: 0", ""}, TTransferEncoding::TE_IDENTITY, 0},
      {"no blank after the colon", {"Content-Length:12", ""}, TTransferEncoding::TE_IDENTITY, 12},
      {"tab after the colon", {"Content-Length:\t12", ""}, TTransferEncoding::TE_IDENTITY, 12},
      {"blanks after the value", {"Content-Length: 12 \t", ""}, TTransferEncoding::TE_IDENTITY, 12},
      {"bad number", {"Content-Length: 1x", ""}, TTransferEncoding::TE_UNKNOWN, -1},
      {"sign without digits", {"Content-Length: +", ""}, TTransferEncoding::TE_UNKNOWN, -1},
      {"beyond 32 bits",
       {"Content-Length: 5000000000", ""},
       TTransferEncoding::TE_IDENTITY,
       5000000000},
      {"beyond 64 bits reads as the largest length",
       {"Content-Length: 99999999999999999999", ""},
       TTransferEncoding::TE_IDENTITY,
       std::numeric_limits<std::int64_t>::max()},
      {"chunked", {"Transfer-Encoding: chunked", ""}, TTransferEncoding::TE_CHUNKED, -1},
      {"chunked without a blank",
       {"Transfer-Encoding:chunked", ""},
       TTransferEncoding::TE_CHUNKED,
       -1},
      {"chunked before length",
       {"Transfer-Encoding: chunked", "Content-Length: 5", ""},
       TTransferEncoding::TE_CHUNKED,
       5},
      {"length before chunked",
       {"Content-Length: 5", "Transfer-Encoding: gzip, Chunked", ""},
       TTransferEncoding::TE_CHUNKED,
       5},
      {"later length overrides",
       {"Content-Length: 5", "Content-Length: 7", ""},
       TTransferEncoding::TE_IDENTITY,
       7},
      {"folded length", {"Content-Length:", " 9", ""}, TTransferEncoding::TE_IDENTITY, 9},
  };
  for (const Row& row : rows) {
    const THeaderBlock block = Parse(row.raw);
    EXPECT_EQ(block.TransferEncoding, row.encoding) << row.name;
    EXPECT_EQ(block.ContentLength, row.length) << row.name;
  }
}

TEST(ParseHeaderBlock, UnfoldedLinesAndContentTypeAsReceived) {
  const THeaderBlock block =
      Parse({"Content-Type: Text/HTML; charset=x", "X-Long: a", "\tb", "Server: s", ""});
  const std::vector<std::string> expected = {"Content-Type: Text/HTML; charset=x", "X-Long: a b",
                                             "Server: s", ""};
  EXPECT_EQ(block.Lines, expected);
  ASSERT_TRUE(block.ContentType.has_value());
  EXPECT_EQ(*block.ContentType, "Text/HTML; charset=x");
  EXPECT_FALSE(Parse({"Server: s", ""}).ContentType.has_value());
  EXPECT_EQ(Parse({"Content-Type:x", ""}).ContentType, std::optional<std::string>("x"));
  EXPECT_EQ(Parse({"Content-Type:\ttext/plain ", ""}).ContentType,
            std::optional<std::string>("text/plain"));
}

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

TEST(ReadChunkTrailer, ReadsFieldLinesUpToTheEmptyLine) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;  // what the connection holds
    std::size_t maxLines;
    TTrailerEnd end;
    std::vector<std::string> fields;
    std::size_t linesRead;
  };
  const Row rows[] = {
      {"no trailer", {"", "HTTP/1.1 200 OK"}, 0, TTrailerEnd::Complete, {}, 1},
      {"two fields", {"A: 1", "B: 2", "", "next"}, 0, TTrailerEnd::Complete, {"A: 1", "B: 2"}, 3},
      {"connection ends first", {"A: 1"}, 0, TTrailerEnd::ReadFailed, {"A: 1"}, 1},
      {"nothing at all", {}, 0, TTrailerEnd::ReadFailed, {}, 0},
      {"as many fields as allowed", {"A", "B", ""}, 2, TTrailerEnd::Complete, {"A", "B"}, 3},
      {"one field too many", {"A", "B", "C", ""}, 2, TTrailerEnd::TooManyLines, {"A", "B"}, 3},
  };
  for (const Row& row : rows) {
    std::size_t next = 0;
    auto readLine = [&row, &next](std::string& line) {
      if (next >= row.lines.size()) return false;
      line = row.lines[next++];
      return true;
    };
    std::vector<std::string> fields;
    EXPECT_EQ(ReadChunkTrailer(readLine, row.maxLines, fields), row.end) << row.name;
    EXPECT_EQ(fields, row.fields) << row.name;
    EXPECT_EQ(next, row.linesRead) << row.name;
  }
}

TEST(ParseChunkSize, SizeLineForms) {
  struct Row {
    const char* name;
    const char* line;
    std::optional<std::int32_t> size;
  };
  const Row rows[] = {
      {"plain", "1a", 26},
      {"extension", "1a;name=value", 26},
      {"blank then extension", "1A ;x", 26},
      {"text after blank", "10 junk", 16},
      {"leading blank ends the body", " 1a", 0},
      {"zero", "0", 0},
      {"not hex", "zz", 0},
      {"empty", "", 0},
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

TEST(StoreCookies, SetReplaceRemove) {
  std::vector<std::string> cookies;
  StoreCookies({"HTTP/1.1 200 OK", "Set-Cookie: a=1; Path=/", "Server: x", ""}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1"}));

  StoreCookies({"set-cookie: b = 2 ", "SET-COOKIE: A=3"}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"A=3", "b=2"}));

  StoreCookies({"Set-Cookie: A="}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"b=2"}));

  StoreCookies({"Set-Cookie: flag"}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"b=2", "flag=flag"}));

  StoreCookies({"Set-Cookie: missing=; Max-Age=0", "X-Set-Cookie: c=1"}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"b=2", "flag=flag"}));
}

TEST(StoreCookies, OnlyTheFirstOfDuplicateNamesChanges) {
  std::vector<std::string> cookies = {"x=1", "X=2"};
  StoreCookies({"Set-Cookie: x=9"}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"x=9", "X=2"}));
  StoreCookies({"Set-Cookie: X="}, cookies);
  EXPECT_EQ(cookies, (std::vector<std::string>{"X=2"}));
}

}  // namespace
