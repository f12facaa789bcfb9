// The judge page reader on arbitrary bytes: the page a proxy under test
// writes. The input is a first line taken as the operator's own address
// and the rest as the page. A page read as an echo names an address or a
// header, and one that is not leaves nothing behind. An echo whose exit is
// the operator's own address is transparent. An address is named by a text
// that holds it, alone or among other words, and the same address is the
// same both ways round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/iptext.h"
#include "engine/check/judge.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string_view own = input.substr(0, newline);
  const std::string_view page =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const bool proxyRewrote = !own.empty() && (static_cast<unsigned char>(own.front()) & 1) != 0;

  const JudgeEcho echo = ParseJudgeEcho(page);
  if (echo.Parsed) {
    Check(!echo.RemoteAddr.empty() || !echo.Headers.empty());
  } else {
    Check(echo.RemoteAddr.empty() && echo.OtherAddrs.empty() && echo.Headers.empty());
  }
  Check(JudgeLevel(echo, "", proxyRewrote) == Anonymity::Unknown);
  if (SameAddress(echo.RemoteAddr, echo.RemoteAddr))
    Check(JudgeLevel(echo, echo.RemoteAddr, proxyRewrote) == Anonymity::Transparent);

  Check(SameAddress(own, echo.RemoteAddr) == SameAddress(echo.RemoteAddr, own));
  if (!SameAddress(own, own)) return 0;
  // An address the judge reads is named by a text of itself, and by a
  // proxy header that holds it among others.
  Check(TextNamesAddress(own, own));
  const std::string among = "for=" + std::string(own) + ", 192.0.2.1";
  Check(TextNamesAddress(among, own));
  JudgeEcho forwarded = echo;
  forwarded.Headers.emplace_back("X-Forwarded-For", among);
  Check(JudgeLevel(forwarded, own, proxyRewrote) == Anonymity::Transparent);
  return 0;
}
