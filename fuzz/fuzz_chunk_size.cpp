// Chunk-size lines on arbitrary bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "net/http/httpparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> chunk = ParseChunkSize(line);
  // A size is either refused or a usable, non-negative count.
  if (chunk && *chunk < 0) std::abort();
  // A size is read only from a line that begins with one: nothing else,
  // blanks and extensions included, passes for a size (or for the end).
  if (chunk && !std::isxdigit(static_cast<unsigned char>(line.empty() ? ' ' : line.front()))) {
    std::abort();
  }
  return 0;
}
