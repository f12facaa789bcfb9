// The SOCKS5 front's readers on arbitrary bytes: what any client may send.
// A message read as complete takes no more bytes than were sent and no
// beginning of it reads as complete; bytes after it change nothing; a
// refusal names one of the reply codes the front sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gateway/socksgreeting.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename Read>
void CheckPrefixes(std::string_view bytes, Read read) {
  const auto whole = read(bytes);
  if (whole.State != SocksReadState::Done) return;
  Check(whole.Consumed > 0 && whole.Consumed <= bytes.size());
  const auto alone = read(bytes.substr(0, whole.Consumed));
  Check(alone.State == SocksReadState::Done && alone.Consumed == whole.Consumed);
  const auto cut = read(bytes.substr(0, whole.Consumed - 1));
  Check(cut.State != SocksReadState::Done || cut.Consumed < whole.Consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckPrefixes(bytes, ReadSocksGreeting);
  CheckPrefixes(bytes, ReadSocksUserPass);
  const TSocksRequest request = ReadSocksRequest(bytes);
  if (request.State == SocksReadState::Done) {
    Check(request.Refusal == kSocksReplySucceeded ||
          request.Refusal == kSocksReplyHostUnreachable ||
          request.Refusal == kSocksReplyCommandNotSupported ||
          request.Refusal == kSocksReplyAddressNotSupported);
    Check(request.Refusal != kSocksReplySucceeded ||
          (request.Command == 1 && !request.Host.empty()));
    if (request.Refusal != kSocksReplyAddressNotSupported) CheckPrefixes(bytes, ReadSocksRequest);
  }
  return 0;
}
