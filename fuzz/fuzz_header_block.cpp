// The header block reader with its caps, on arbitrary bytes. The input is
// cut into lines at LF, as lines come from the socket; ReadFieldLines reads
// them under a byte cap and a line cap taken from the input, after a status
// line of a length taken from it too. A plain walk over the same lines
// gives the block's size as sent; against it:
// - the lines kept, and the status line before them, never take more bytes
//   than the cap (each with its CR LF), before or after unfolding; a status
//   line past the cap on its own leaves no field line kept;
// - a block whose size passes the cap never reads as complete, and one within
//   every cap always does, with every field line kept;
// - the count is the size of what was read.
//
// Input: bytes 0-1 the byte cap (0: none), byte 2 the line cap (0: none),
// byte 3 the status line's length, the rest the lines after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/httpparse.h"

namespace {

std::vector<std::string> SplitAtLf(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= input.size()) {
    const auto end = input.find('\n', start);
    if (end == std::string_view::npos) {
      // The last piece has no end: the connection closes in it.
      break;
    }
    lines.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::size_t BytesAsSent(const std::vector<std::string>& lines, std::size_t first) {
  std::size_t bytes = 0;
  for (std::size_t i = first; i < lines.size(); ++i) bytes += lines[i].size() + 2;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  TFieldLimits limits;
  limits.MaxBytes = static_cast<std::size_t>(data[0]) << 8 | data[1];
  limits.MaxLines = data[2];
  const std::string status = "HTTP/1.1 200 " + std::string(data[3], 'r');
  const std::vector<std::string> lines =
      SplitAtLf(std::string_view(reinterpret_cast<const char*>(data + 4), size - 4));

  // The block as the server sent it: up to and including the first empty
  // line, when one came.
  std::size_t blockLines = 0;
  bool ended = false;
  std::size_t blockBytes = status.size() + 2;
  for (const std::string& line : lines) {
    ++blockLines;
    blockBytes += line.size() + 2;
    if (line.empty()) {
      ended = true;
      break;
    }
  }
  const std::size_t fieldLines = ended ? blockLines - 1 : blockLines;

  std::size_t next = 0;
  std::size_t linesRead = 0;
  std::size_t bytesRead = status.size() + 2;
  const auto readLine = [&](std::string& line) {
    if (next >= lines.size()) return false;
    line = lines[next++];
    ++linesRead;
    bytesRead += line.size() + 2;
    return true;
  };
  std::vector<std::string> head = {status};
  std::size_t bytes = status.size() + 2;
  const TFieldsEnd end = ReadFieldLines(readLine, limits, bytes, &head);

  if (bytes != bytesRead) std::abort();
  if (linesRead > blockLines) std::abort();  // nothing after the block is taken
  const bool overBytes = limits.MaxBytes > 0 && blockBytes > limits.MaxBytes;
  const bool overLines = limits.MaxLines > 0 && fieldLines > limits.MaxLines;
  // A status line alone past the cap leaves room for no field line at all.
  if (limits.MaxBytes > 0 && head.size() > 1 && BytesAsSent(head, 0) > limits.MaxBytes) {
    std::abort();
  }
  if (end == TFieldsEnd::Complete) {
    if (!ended || overBytes || overLines) std::abort();
    if (head.size() != 1 + fieldLines) std::abort();
  } else if (ended && !overBytes && !overLines) {
    std::abort();  // a block within every cap is read whole
  }
  if (end == TFieldsEnd::TooLarge && !overBytes) std::abort();
  if (end == TFieldsEnd::TooManyLines && !overLines) std::abort();

  // Unfolding joins lines and drops blanks: never more bytes than were kept.
  const std::size_t kept = BytesAsSent(head, 1);
  THeaderBlock block;
  ParseHeaderBlock(head, 1, false, block);
  if (BytesAsSent(head, 1) > kept) std::abort();
  if (head.front() != status) std::abort();
  return 0;
}
