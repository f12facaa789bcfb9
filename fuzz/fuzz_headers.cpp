// Header block handling on arbitrary bytes: the input is split into lines at
// LF, as the socket hands them over, then unfolded, classified and scanned
// for cookies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/httpparse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> raw;
  std::size_t start = 0;
  while (start <= input.size()) {
    const auto end = input.find('\n', start);
    if (end == std::string_view::npos) {
      raw.emplace_back(input.substr(start));
      break;
    }
    raw.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  for (const bool proxyMode : {false, true}) {
    std::vector<std::string> lines = raw;
    THeaderBlock block;
    ParseHeaderBlock(lines, 0, proxyMode, block);
    // Unfolding only joins lines: never more lines out than in.
    if (lines.size() > raw.size()) std::abort();
    // A sized body has a length; an invalid framing has neither a length
    // nor a coding this client reads.
    if (block.TransferEncoding == TTransferEncoding::TE_IDENTITY && block.ContentLength < 0) {
      std::abort();
    }
    if (block.FramingInvalid &&
        (block.TransferEncoding != TTransferEncoding::TE_UNKNOWN || block.ContentLength != -1)) {
      std::abort();
    }
    if (block.ContentLength < -1) std::abort();
    std::vector<std::string> cookies = {"seed=1"};
    StoreCookies(lines, cookies);
    for (const std::string& cookie : cookies) {
      if (cookie.find('=') == std::string::npos) std::abort();
    }
  }
  return 0;
}
