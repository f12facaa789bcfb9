// Feeds arbitrary bytes to the SOCKS reply decoders, the way a hostile or
// broken proxy would send them, and checks what a decoder claims against the
// bytes it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/iptext.h"
#include "net/socket/sockscodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)DecodeSocks5MethodChoice(bytes);
  (void)Socks5UserPassAccepted(bytes);

  if (const auto reply = DecodeSocks4Reply(bytes)) {
    if (reply->Address.size() != 4 || IPv4BytesText(reply->Address).empty()) std::abort();
  }

  if (const auto reply = DecodeSocks5Reply(bytes)) {
    // A decoded reply re-encodes to exactly the bytes it came from, so no
    // field was read from beyond the input or from the wrong offset.
    const TSocksTarget target{reply->Type, reply->Address, reply->Port};
    const auto block = EncodeSocks5Target(target);
    if (!block) std::abort();
    if (bytes.size() < 3 || bytes.substr(3, block->size()) != *block) std::abort();
    if (static_cast<std::uint8_t>(bytes[1]) != reply->Code) std::abort();
  }
  return 0;
}
