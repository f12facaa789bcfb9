#include "net/http/httpparse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "common/ascii.h"
#include "common/numbers.h"
#include "common/text.h"
#include "net/http/textutil.h"

namespace {

// Whether the line begins with `prefix` (upper case) in any letter case.
// Only the prefix is compared: a header line is never copied to test it.
bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (UpperAscii(line[i]) != prefix[i]) return false;
  }
  return true;
}

// The value of a header line: the text after the field name's colon,
// without the optional blanks or tabs around it (RFC 9110 section 5.5).
std::string_view HeaderValue(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? line : Trim(line.substr(colon + 1));
}

// Calls visit(element) for each element of a comma-separated list, without
// the blanks around it (RFC 9110 section 5.6.1).
template <typename Visit>
void ForEachListElement(std::string_view list, Visit&& visit) {
  for (;;) {
    const std::size_t comma = list.find(',');
    visit(Trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// What the Content-Length lines of a block said, together.
struct TLengthSeen {
  bool Seen = false;
  bool Invalid = false;
  std::string_view Digits;  // the value without its leading zeros
  std::int64_t Value = 0;
};

// Content-Length = 1*DIGIT (RFC 9112 section 6.2). A list of equal values is
// one length (RFC 9110 section 8.6); a sign, an empty element, or a value
// that differs from an earlier one is not. A number of digits alone that
// overflows 64 bits is no less a length: it becomes the largest one.
void AddContentLength(std::string_view value, TLengthSeen& seen) {
  ForEachListElement(value, [&seen](std::string_view element) {
    const bool digits = !element.empty() && std::all_of(element.begin(), element.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!digits) {
      seen.Invalid = true;
      return;
    }
    const std::size_t nonZero = element.find_first_not_of('0');
    const std::string_view normal =
        nonZero == std::string_view::npos ? std::string_view("0") : element.substr(nonZero);
    if (seen.Seen && normal != seen.Digits) seen.Invalid = true;
    seen.Seen = true;
    seen.Digits = normal;
    std::int64_t number = 0;
    const auto [ptr, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), number);
    (void)ptr;  // digits alone: the whole text is read
    seen.Value = ec == std::errc() ? number : std::numeric_limits<std::int64_t>::max();
  });
}

// The last transfer coding of a Transfer-Encoding value, without its
// parameters, or "" when the value names none.
std::string_view LastCoding(std::string_view value) {
  std::string_view last;
  ForEachListElement(value, [&last](std::string_view element) {
    if (!element.empty()) last = Trim(element.substr(0, element.find(';')));
  });
  return last;
}

}  // namespace

TStatusLine DecodeStatusLine(std::string_view value) {
  TStatusLine status;
  const std::string rest(Trim(TextAfter(value, " ")));
  status.Code = ReadInt32(Trim(TextBefore(rest, " ")), TSignRule::PlusOrMinus).value_or(0);
  const std::string reason(Trim(TextAfter(rest, " ")));
  // TextAfter gives the whole rest back when it holds no space: no reason.
  status.Reason = (reason == rest) ? std::string() : reason;
  return status;
}

bool IsStatusLine(std::string_view line) {
  return TextStartsWith(UpperAsciiText(line.substr(0, 5)), "HTTP/");
}

bool IsInterimStatus(std::int32_t code) { return code >= 100 && code <= 199 && code != 101; }

void ParseHeaderBlock(std::vector<std::string>& lines, std::size_t first, bool proxyMode,
                      THeaderBlock& block) {
  UnfoldHeaderLines(lines, first);
  TLengthSeen length;
  bool transferEncoding = false;
  std::string_view lastCoding;
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (StartsWithNoCase(line, "CONTENT-LENGTH:")) {
      AddContentLength(HeaderValue(line), length);
    } else if (StartsWithNoCase(line, "CONTENT-TYPE:")) {
      block.ContentType = std::string(HeaderValue(line));
    } else if (StartsWithNoCase(line, "TRANSFER-ENCODING:")) {
      // Several lines are one list: the last coding of the last line that
      // names any is the final one.
      transferEncoding = true;
      const std::string_view coding = LastCoding(HeaderValue(line));
      if (!coding.empty()) lastCoding = coding;
    } else if (StartsWithNoCase(line, proxyMode ? "PROXY-CONNECTION:" : "CONNECTION:") &&
               TextContains(UpperAsciiText(line), "CLOSE")) {
      block.CloseAfter = true;
    }
  }
  if (length.Seen && !length.Invalid) block.ContentLength = length.Value;
  if (transferEncoding) {
    // Chunked is the one transfer coding this client undoes. A body whose
    // final coding is another would run to the close (RFC 9112 section 6.3,
    // item 4), but what it holds is still coded: not the page, so the
    // exchange fails rather than hand those bytes over as the document. A
    // Content-Length beside a Transfer-Encoding is how a reply gets framed
    // two ways at once, so the connection is not trusted with another one.
    const bool chunked = lastCoding.size() == 7 && StartsWithNoCase(lastCoding, "CHUNKED");
    block.TransferEncoding =
        chunked ? TTransferEncoding::TE_CHUNKED : TTransferEncoding::TE_UNKNOWN;
    if (!chunked) {
      block.FramingInvalid = true;
      block.ContentLength = -1;
    }
    if (!chunked || length.Seen || length.Invalid) block.CloseAfter = true;
  } else if (length.Invalid) {
    block.FramingInvalid = true;
  } else if (length.Seen) {
    block.TransferEncoding = TTransferEncoding::TE_IDENTITY;
  }
}

std::optional<std::int32_t> ParseChunkSize(std::string_view line) {
  // The size starts with the line: blanks may come before an extension's
  // ";" (RFC 9112 section 7.1.1), never before the size.
  const std::string text(TrimRight(TextBefore(TextBefore(line, " "), ";")));
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  // All hex digits: a number too large for the 32-bit signed size is not
  // the end of the body, it is a body this client cannot frame.
  const std::string_view digits =
      std::string_view(text).substr(std::min(text.find_first_not_of('0'), text.size()));
  if (digits.size() > 8) return std::nullopt;
  const std::uint32_t value = ReadHex32(digits.empty() ? "0" : digits).value_or(0);
  if (value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

TFieldsEnd ReadFieldLines(const std::function<bool(std::string&)>& readLine,
                          const TFieldLimits& limits, std::size_t& bytes,
                          std::vector<std::string>* fields) {
  std::size_t count = 0;
  for (;;) {
    std::string line;
    if (!readLine(line)) return TFieldsEnd::ReadFailed;
    bytes += line.size() + 2;
    if (limits.MaxBytes > 0 && bytes > limits.MaxBytes) return TFieldsEnd::TooLarge;
    if (line.empty()) return TFieldsEnd::Complete;
    if (limits.MaxLines > 0 && ++count > limits.MaxLines) return TFieldsEnd::TooManyLines;
    if (fields != nullptr) fields->push_back(std::move(line));
  }
}

void StoreCookies(const std::vector<std::string>& replyLines, std::vector<std::string>& cookies) {
  for (const std::string& line : replyLines) {
    if (!TextStartsWith(LowerAsciiText(line), "set-cookie:")) continue;
    // Attributes after the first ";" (path, domain, expiry ...) are dropped:
    // cookies here are neither scoped to hosts nor expired.
    const std::string pair(Trim(TextBefore(TextAfter(line, ":"), ";")));
    const std::string name(Trim(TextBefore(pair, "=")));
    const std::string value(Trim(TextAfter(pair, "=")));
    const std::string lowerName = LowerAsciiText(name);
    auto match = cookies.end();
    for (auto it = cookies.begin(); it != cookies.end(); ++it) {
      if (LowerAsciiText(TextBefore(*it, "=")) == lowerName) {
        match = it;
        break;
      }
    }
    if (!value.empty()) {
      if (match != cookies.end()) {
        *match = name + "=" + value;
      } else {
        cookies.push_back(name + "=" + value);
      }
    } else if (match != cookies.end()) {
      cookies.erase(match);
    }
  }
}
