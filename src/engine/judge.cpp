#include "engine/judge.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/ascii.h"
#include "common/iptext.h"
#include "common/text.h"
#include "net/http/textutil.h"

namespace {

// Lower case, "_" read as "-".
std::string HeaderKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) key.push_back(c == '_' ? '-' : LowerAscii(c));
  return key;
}

// ---- addresses ---------------------------------------------------------------

// The 16 bytes of an address text, an IPv4 address as its IPv4-mapped
// IPv6 form; brackets around an IPv6 address are allowed.
std::optional<TIPv6Bytes> AddressBytes(std::string_view text) {
  text = Trim(text);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  if (IsIPv4Literal(text) && text.find_first_of(" \t") == std::string_view::npos) {
    const TIPv4Bytes v4 = IPv4TextToBytes(text);
    TIPv6Bytes mapped{};
    mapped[10] = 0xFF;
    mapped[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), mapped.begin() + 12);
    return mapped;
  }
  if (IsIPv6Literal(text)) return IPv6TextToBytes(text);
  return std::nullopt;
}

bool IsAddressChar(char c) { return HexDigitValue(c) >= 0 || c == '.' || c == ':' || c == '%'; }

}  // namespace

std::string ExitAddress(const JudgeEcho& echo) {
  if (!AddressBytes(echo.RemoteAddr)) return {};
  std::string_view text = Trim(echo.RemoteAddr);
  if (text.front() == '[') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

bool IsPlainHttpJudge(std::string_view url) {
  return !Trim(url).empty() && UpperText(SplitUrl(url).Scheme) == "HTTP";
}

std::string_view PlainHttpJudgeWarning() {
  return "warning: the judge is a plain http:// address: a proxy can write the judge's page "
         "itself, exit address and level included; use an https:// judge";
}

bool IsProxyHeader(std::string_view name) {
  // Entries must be lower case with hyphens, the form HeaderKey gives, or they never match.
  static constexpr std::array<std::string_view, 22> kProxyHeaders{
      "via",
      "x-via",
      "x-forwarded-for",
      "x-forwarded",
      "forwarded",
      "forwarded-for",
      "forwarded-for-ip",
      "x-forwarded-host",
      "x-forwarded-server",
      "x-real-ip",
      "x-client-ip",
      "client-ip",
      "x-cluster-client-ip",
      "x-originating-ip",
      "x-remote-ip",
      "x-remote-addr",
      "x-proxy-id",
      "x-proxyuser-ip",
      "proxy-connection",
      "xroxy-connection",
      "proxy-authorization",
      "x-bluecoat-via",
  };
  const std::string key = HeaderKey(name);
  return std::find(kProxyHeaders.begin(), kProxyHeaders.end(), key) != kProxyHeaders.end();
}

bool SameAddress(std::string_view a, std::string_view b) {
  const auto first = AddressBytes(a);
  const auto second = AddressBytes(b);
  return first && second && *first == *second;
}

bool TextNamesAddress(std::string_view text, std::string_view address) {
  const auto wanted = AddressBytes(address);
  if (!wanted) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!IsAddressChar(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && IsAddressChar(text[end])) ++end;
    std::string_view token = text.substr(pos, end - pos);
    pos = end;
    // A sentence may end right after an address, and an IPv6 address may
    // itself end in "::" ("2001:db8::."): the token as it stands, without
    // its last dots, and without its last dots and colons.
    if (AddressBytes(token) == wanted) return true;
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    if (AddressBytes(token) == wanted) return true;
    while (!token.empty() && (token.back() == '.' || token.back() == ':')) token.remove_suffix(1);
    if (AddressBytes(token) == wanted) return true;
    // An IPv4 address with its port.
    const auto colon = token.rfind(':');
    if (colon != std::string_view::npos && token.find(':') == colon &&
        AddressBytes(token.substr(0, colon)) == wanted)
      return true;
  }
  return false;
}

Anonymity JudgeLevel(const JudgeEcho& echo, std::string_view ownAddress, bool proxyRewrote) {
  if (Trim(ownAddress).empty() || !AddressBytes(ownAddress)) return Anonymity::Unknown;
  // A forged or broken page: nothing it says, or leaves out, can be believed.
  if (echo.CutAtNul || (!echo.RemoteAddr.empty() && ExitAddress(echo).empty()))
    return Anonymity::Unknown;
  bool ownSeen = SameAddress(echo.RemoteAddr, ownAddress);
  for (const auto& other : echo.OtherAddrs) ownSeen = ownSeen || SameAddress(other, ownAddress);
  bool proxyHeader = false;
  for (const auto& [name, value] : echo.Headers) {
    // The Host line names the judge, not the operator.
    if (HeaderKey(name) == "host") continue;
    ownSeen = ownSeen || TextNamesAddress(value, ownAddress);
    proxyHeader = proxyHeader || IsProxyHeader(name);
  }
  if (ownSeen) return Anonymity::Transparent;
  if (proxyRewrote && proxyHeader) return Anonymity::Anonymous;
  if (echo.RemoteAddr.empty()) return Anonymity::Unknown;
  return Anonymity::Elite;
}
