// The secret of a source's address (AddressSecret) against the client's own
// split of the same address (SplitUrl): whatever the client sends as the
// password, or as the user when there is no password, lies inside the span
// the mask covers, and the masked text keeps everything outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/sourcelist.h"
#include "net/http/textutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const auto secret = files::AddressSecret(address);
  const std::string masked = files::MaskedAddress(address);
  if (!secret) {
    if (masked != address) std::abort();
  } else {
    if (secret->first > secret->second || secret->second > address.size()) std::abort();
    const std::string expected = std::string(address.substr(0, secret->first)) + "***" +
                                 std::string(address.substr(secret->second));
    if (masked != expected) std::abort();
  }
  // Only an address with a scheme is fetched (and so only then masked).
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return 0;
  const TUrlParts parts = SplitUrl(address);
  // The client's credentials stand right after the scheme's "://"; a user
  // followed by ":" and nothing has an empty password, nothing to hide.
  const std::size_t userAt = scheme + 3;
  const std::size_t afterUser = userAt + parts.User.size();
  if (parts.Password.empty() && afterUser < address.size() && address[afterUser] == ':') return 0;
  const std::string& used = parts.Password.empty() ? parts.User : parts.Password;
  if (used.empty()) return 0;
  const std::size_t from = parts.Password.empty() ? userAt : afterUser + 1;
  if (address.substr(from, used.size()) != used) std::abort();
  if (!secret || from < secret->first || from + used.size() > secret->second) std::abort();
  return 0;
}
