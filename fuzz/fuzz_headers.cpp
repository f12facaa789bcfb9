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
#include "net/http/textutil.h"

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
    THeaderBlock block;
    ParseHeaderBlock(raw, proxyMode, block);
    // Unfolding only joins lines: never more lines out than in.
    if (block.Lines.size() > raw.size()) std::abort();
    if (block.TransferEncoding == TTransferEncoding::TE_IDENTITY && block.ContentLength == -1 &&
        raw.size() == 1) {
      std::abort();  // a single line cannot both set and then clear the length
    }
    std::vector<std::string> cookies = {"seed=1"};
    StoreCookies(block.Lines, cookies);
    for (const std::string& cookie : cookies) {
      if (cookie.find('=') == std::string::npos) std::abort();
    }
  }
  return 0;
}
