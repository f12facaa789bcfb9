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
  // -1 when no length is known. A length past the 64-bit range reads as the
  // largest one: the body then runs until a cap or the server's close.
  std::int64_t ContentLength = -1;
  TTransferEncoding TransferEncoding = TTransferEncoding::TE_UNKNOWN;
  // No Transfer-Encoding, and a Content-Length that is no decimal number or
  // several that differ (RFC 9112 section 6.3, item 5): where such a reply
  // has a body, nobody can tell where it ends, so the exchange fails and
  // the connection goes.
  bool FramingInvalid = false;
  std::optional<std::string> ContentType;
  bool CloseAfter = false;  // the reply asks to end the connection, or its framing does
};

// Unfolds lines[first..] in place (UnfoldHeaderLines) and reads the framing,
// type and close request from them. A value is what follows the field
// name's colon, with or without blanks or tabs around it. In proxy mode only
// Proxy-Connection speaks about the connection; outside it only Connection
// does. Framing follows RFC 9112 section 6.3:
// - Transfer-Encoding wins over Content-Length. Its codings, over all its
//   lines, form one list; when the last of them is "chunked" (any letter
//   case) the body is chunked, otherwise it runs until the server closes
//   (item 4: a response is read to the close). Together with a
//   Content-Length it also ends the connection (item 3).
// - Content-Length is one or more decimal numbers, on one line as a list or
//   on several lines, all of the same value (item 5); anything else marks
//   the framing invalid.
// Accumulates into block, so the caller may preset CloseAfter.
void ParseHeaderBlock(std::vector<std::string>& lines, std::size_t first, bool proxyMode,
                      THeaderBlock& block);

// The size of a chunk from its size line ("1a;name=value" -> 26): the
// hexadecimal digits from the line's start up to its first blank or ";"
// (tabs before the ";" allowed). Nothing, or anything but hexadecimal
// digits, there gives nullopt, as does a size past
// the 32-bit signed range: such a body cannot be framed and the exchange
// must fail rather than take it as ended (RFC 9112 section 7.1).
std::optional<std::int32_t> ParseChunkSize(std::string_view line);

// Caps on a section of field lines; 0 means none.
struct TFieldLimits {
  std::size_t MaxLines = 0;
  // Bytes of the section as sent, each line counted with a CR LF.
  std::size_t MaxBytes = 0;
};

// How a section of field lines ended.
enum class TFieldsEnd : std::uint8_t {
  Complete,      // its empty line was read
  ReadFailed,    // a line could not be read; the connection's error says why
  TooManyLines,  // more field lines came than MaxLines allows
  TooLarge,      // the section grew past MaxBytes
};

// Reads a section of field lines up to and including the empty line that
// ends it: the header lines after a status line (RFC 9112 section 2.1) or
// the trailer section after the last chunk (section 7.1.2). Until that line
// is read the connection is not at the start of what follows. `readLine`
// reads the next line without its end and answers false when it could not.
// Every line read, the empty one included, adds its length and 2 (its CR
// LF) to `bytes`, which the caller may preset with what the same head
// already holds (its status line). A line that passes a limit ends the read
// and is not kept; so the field lines kept in `fields` (when given; the empty
// line is not among them) never hold more than MaxBytes less the preset.
TFieldsEnd ReadFieldLines(const std::function<bool(std::string&)>& readLine,
                          const TFieldLimits& limits, std::size_t& bytes,
                          std::vector<std::string>* fields);

// Merges the Set-Cookie lines of a reply into the cookie list: a new name
// is appended, a known name (letter case ignored) gets the new value in
// place, an empty value removes the entry.
void StoreCookies(const std::vector<std::string>& replyLines, std::vector<std::string>& cookies);
