#include "engine/check/judge.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/ascii.h"
#include "common/iptext.h"
#include "common/runconfig.h"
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

}  // namespace

std::string ExitAddress(const JudgeEcho& echo) {
  if (!AddressTextToBytes(echo.RemoteAddr)) return {};
  std::string_view text = Trim(echo.RemoteAddr);
  if (text.front() == '[') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

bool IsPlainHttpJudge(std::string_view urls) {
  const std::vector<std::string> judges = SplitJudgeUrls(urls);
  return std::any_of(judges.begin(), judges.end(), [](const std::string& url) {
    return UpperAsciiText(SplitUrl(url).Scheme) == "HTTP";
  });
}

std::string_view PlainHttpJudgeWarning() {
  return "warning: the judge is a plain http:// address: a proxy can write the judge's page "
         "itself, exit address and level included; use an https:// judge";
}

bool IsProxyHeader(std::string_view name) {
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

Anonymity JudgeLevel(const JudgeEcho& echo, std::string_view ownAddress, bool proxyRewrote) {
  if (Trim(ownAddress).empty() || !AddressTextToBytes(ownAddress)) return Anonymity::Unknown;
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
