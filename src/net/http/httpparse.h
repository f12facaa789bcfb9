#pragma once
// Pure decoders of what an HTTP server sends: no socket, no state, so the
// fuzz targets and tests drive them directly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Framing of a reply body.
enum class TTransferEncoding : std::uint8_t {
  TE_UNKNOWN = 0,   // no length known: the body runs until the server closes
  TE_IDENTITY = 1,  // the body is as long as the Content-Length
  TE_CHUNKED = 2,   // chunked transfer coding
};

struct TStatusLine {
  std::int32_t Code = 0;
  std::string Reason;
};

// "HTTP/1.1 404 Not Found" -> {404, "Not Found"}. A line without a code
// gives 0; a line without a reason gives an empty reason.
TStatusLine DecodeStatusLine(std::string_view value);

// True when the line, in any letter case, begins with "HTTP/".
bool IsStatusLine(std::string_view line);

// An interim answer, followed by another status line: 1xx except 101
// (Switching Protocols), which is the final answer of its exchange.
bool IsInterimStatus(std::int32_t code);

// What the client learns from a reply's header block.
struct THeaderBlock {
  std::vector<std::string> Lines;  // unfolded, the closing empty line included
  // -1 when no length is known. A length past the 64-bit range reads as the
  // largest one: the body then runs until a cap or the server's close.
  std::int64_t ContentLength = -1;
  TTransferEncoding TransferEncoding = TTransferEncoding::TE_UNKNOWN;
  std::optional<std::string> ContentType;
  bool CloseAfter = false;  // the reply asks to end the connection
};

// Unfolds the raw lines and reads the framing, type and close request from
// them. A value is what follows the field name's colon, with or without
// blanks or tabs around it. In proxy mode only Proxy-Connection speaks about the connection;
// outside it only Connection does. Once chunked, the body stays chunked
// whatever Content-Length follows. Accumulates into block, so the caller
// may preset CloseAfter.
void ParseHeaderBlock(const std::vector<std::string>& rawLines, bool proxyMode,
                      THeaderBlock& block);

// The size of a chunk from its size line ("1a;name=value" -> 26). Text that
// is not a hexadecimal number reads as 0, which ends the body. A size past
// the 32-bit signed range gives nullopt: such a body cannot be framed and
// the exchange must fail rather than take it as ended.
std::optional<std::int32_t> ParseChunkSize(std::string_view line);

// How the trailer section after the zero-size chunk ended.
enum class TTrailerEnd : std::uint8_t {
  Complete,      // its empty line was read
  ReadFailed,    // a line could not be read; the connection's error says why
  TooManyLines,  // more field lines came than the cap allows
};

// Reads the trailer section of a chunked body (RFC 9112 section 7.1.2):
// field lines up to and including the empty line that ends the message.
// Until that line is read the connection is not at the start of the next
// answer. `readLine` reads the next line without its end and answers false
// when it could not; the field lines land in `fields`. With `maxLines` above
// 0, a field line past that many ends the read.
TTrailerEnd ReadChunkTrailer(const std::function<bool(std::string&)>& readLine,
                             std::size_t maxLines, std::vector<std::string>& fields);

// Merges the Set-Cookie lines of a reply into the cookie list: a new name
// is appended, a known name (letter case ignored) gets the new value in
// place, an empty value removes the entry.
void StoreCookies(const std::vector<std::string>& replyLines, std::vector<std::string>& cookies);
