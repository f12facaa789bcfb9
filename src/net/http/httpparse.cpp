#include "net/http/httpparse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "net/http/textutil.h"

namespace {

// The value of a header line: the text after the field name's colon,
// without the optional blanks or tabs around it (RFC 9110 section 5.5).
std::string HeaderValue(std::string_view line) { return TrimText(TextAfter(line, ":")); }

// A Content-Length value, with an optional sign as decimal text carries
// one; -1 when it is no number. A number of digits alone that overflows
// 64 bits is no less a length: it becomes the largest one.
std::int64_t ContentLengthValue(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return -1;
  }
  if (text.empty()) return -1;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ptr != end) return -1;
  if (ec == std::errc::result_out_of_range) {
    return text.front() == '-' ? -1 : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc()) return -1;
  return value;
}

}  // namespace

TStatusLine DecodeStatusLine(std::string_view value) {
  TStatusLine status;
  const std::string rest = TrimText(TextAfter(value, " "));
  status.Code = DecimalValue(TrimText(TextBefore(rest, " ")), 0);
  const std::string reason = TrimText(TextAfter(rest, " "));
  // TextAfter gives the whole rest back when it holds no space: no reason.
  status.Reason = (reason == rest) ? std::string() : reason;
  return status;
}

bool IsStatusLine(std::string_view line) {
  return TextStartsWith(UpperText(line.substr(0, 5)), "HTTP/");
}

bool IsInterimStatus(std::int32_t code) { return code >= 100 && code <= 199 && code != 101; }

void ParseHeaderBlock(const std::vector<std::string>& rawLines, bool proxyMode,
                      THeaderBlock& block) {
  std::size_t index = 0;
  while (index < rawLines.size()) {
    const std::string line = UnfoldHeaderLine(rawLines, index);
    block.Lines.push_back(line);
    const std::string upper = UpperText(line);
    if (TextStartsWith(upper, "CONTENT-LENGTH:")) {
      block.ContentLength = ContentLengthValue(HeaderValue(line));
      if (block.ContentLength != -1 && block.TransferEncoding == TTransferEncoding::TE_UNKNOWN) {
        block.TransferEncoding = TTransferEncoding::TE_IDENTITY;
      }
    }
    if (TextStartsWith(upper, "CONTENT-TYPE:")) {
      block.ContentType = HeaderValue(line);
    }
    if (TextStartsWith(upper, "TRANSFER-ENCODING:")) {
      if (TextContains(HeaderValue(upper), "CHUNKED")) {
        block.TransferEncoding = TTransferEncoding::TE_CHUNKED;
      }
    }
    if (proxyMode) {
      if (TextStartsWith(upper, "PROXY-CONNECTION:") && TextContains(upper, "CLOSE")) {
        block.CloseAfter = true;
      }
    } else if (TextStartsWith(upper, "CONNECTION:") && TextContains(upper, "CLOSE")) {
      block.CloseAfter = true;
    }
  }
}

std::optional<std::int32_t> ParseChunkSize(std::string_view line) {
  const std::string text = TrimText(TextBefore(TrimText(TextBefore(line, " ")), ";"));
  if (text.empty()) return 0;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return 0;
  }
  // All hex digits: a number too large for the 32-bit signed size is not
  // the end of the body, it is a body this client cannot frame.
  const std::string_view digits =
      std::string_view(text).substr(std::min(text.find_first_not_of('0'), text.size()));
  if (digits.size() > 8) return std::nullopt;
  const std::uint32_t value = HexValue(digits.empty() ? "0" : digits);
  if (value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

TTrailerEnd ReadChunkTrailer(const std::function<bool(std::string&)>& readLine,
                             std::size_t maxLines, std::vector<std::string>& fields) {
  for (;;) {
    std::string line;
    if (!readLine(line)) return TTrailerEnd::ReadFailed;
    if (line.empty()) return TTrailerEnd::Complete;
    if (maxLines > 0 && fields.size() >= maxLines) return TTrailerEnd::TooManyLines;
    fields.push_back(std::move(line));
  }
}

void StoreCookies(const std::vector<std::string>& replyLines, std::vector<std::string>& cookies) {
  for (const std::string& line : replyLines) {
    if (!TextStartsWith(LowerText(line), "set-cookie:")) continue;
    // Attributes after the first ";" (path, domain, expiry ...) are dropped:
    // cookies here are neither scoped to hosts nor expired.
    const std::string pair = TrimText(TextBefore(TextAfter(line, ":"), ";"));
    const std::string name = TrimText(TextBefore(pair, "="));
    const std::string value = TrimText(TextAfter(pair, "="));
    const std::string lowerName = LowerText(name);
    auto match = cookies.end();
    for (auto it = cookies.begin(); it != cookies.end(); ++it) {
      if (LowerText(TextBefore(*it, "=")) == lowerName) {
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
