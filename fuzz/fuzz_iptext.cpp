// The IP text functions on arbitrary bytes: each text is read the same way
// by the literal tests and the conversions, survives the round trip text ->
// bytes -> text -> bytes, and an IPv6 text (without a zone) is accepted
// exactly when the system's own reader accepts it, with the same bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/iptext.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// inet_pton reads a C string: only texts without a zero byte can be asked.
bool SystemReadsIPv6(std::string_view text, TIPv6Bytes& bytes) {
  const std::string s(text);
  in6_addr address{};
  if (inet_pton(AF_INET6, s.c_str(), &address) != 1) return false;
  std::memcpy(bytes.data(), &address, bytes.size());
  return true;
}

void CheckIPv4(std::string_view text) {
  if (!IsIPv4Literal(text)) return;
  const TIPv4Bytes bytes = IPv4TextToBytes(text);
  const std::string plain = IPv4BytesToText(bytes);
  Check(IsIPv4Literal(plain));
  Check(IPv4TextToBytes(plain) == bytes);
  // The plain form is what the resolver is given: it must read the same
  // four bytes from it.
  in_addr address{};
  Check(inet_pton(AF_INET, plain.c_str(), &address) == 1);
  Check(std::memcmp(&address, bytes.data(), bytes.size()) == 0);
  // No text is both kinds of literal.
  Check(!IsIPv6Literal(text));
}

void CheckIPv6(std::string_view text) {
  const bool literal = IsIPv6Literal(text);
  const std::string expanded = ExpandIPv6Text(text);
  const TIPv6Bytes bytes = IPv6TextToBytes(text);

  // The three functions accept the same texts.
  Check(literal == !expanded.empty());
  if (!literal) Check(bytes == TIPv6Bytes{});

  if (text.find('%') == std::string_view::npos && text.find('\0') == std::string_view::npos) {
    TIPv6Bytes system{};
    const bool systemReads = SystemReadsIPv6(text, system);
    Check(systemReads == literal);
    if (systemReads) Check(system == bytes);
  }
  if (!literal) return;

  // Written out: eight groups, no "::", the same address and zone.
  const std::string_view address = std::string_view(expanded).substr(0, expanded.find('%'));
  std::size_t colons = 0;
  for (char c : address) colons += c == ':' ? 1 : 0;
  Check(colons == 7);
  Check(address.find("::") == std::string_view::npos);
  Check(IsIPv6Literal(expanded));
  Check(IPv6TextToBytes(expanded) == bytes);

  // text -> bytes -> text -> bytes.
  const std::string back = IPv6BytesToText(bytes);
  Check(IsIPv6Literal(back));
  Check(IPv6TextToBytes(back) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckIPv4(text);
  CheckIPv6(text);

  // Any address as bytes: written and read back unchanged.
  if (size >= 16) {
    TIPv6Bytes raw{};
    std::memcpy(raw.data(), data, raw.size());
    const std::string written = IPv6BytesToText(raw);
    Check(IsIPv6Literal(written));
    Check(IPv6TextToBytes(written) == raw);
    TIPv6Bytes system{};
    Check(SystemReadsIPv6(written, system) && system == raw);
  }
  if (size >= 4) {
    TIPv4Bytes raw{};
    std::memcpy(raw.data(), data, raw.size());
    const std::string written = IPv4BytesToText(raw);
    Check(IsIPv4Literal(written));
    Check(IPv4TextToBytes(written) == raw);
  }
  return 0;
}
