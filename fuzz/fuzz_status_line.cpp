// Status-line decoding on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http/httpparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const TStatusLine status = DecodeStatusLine(line);
  // The reason is cut from the line, so it can never be longer than it.
  if (status.Reason.size() > line.size()) std::abort();
  (void)IsStatusLine(line);
  return 0;
}
