/*
 * Shows a checker whether a page came through a proxy unchanged. NewJudgeCheckToken makes a token,
 * WithJudgeCheck puts it in the address and JudgeCheckTokenOf reads it back from the request
 * target. Judge and checker derive the same bytes from it with JudgeCheckBytes, and
 * VerifyJudgeCheck holds the answer's header and body against them.
 */
#include "net/http/judgecheck.h"

#include <cstdint>
#include <random>

#include "common/ascii.h"
#include "common/sha256.h"
#include "common/text.h"

namespace {

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool IsJudgeCheckToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxJudgeCheckToken) return false;
  for (const char c : token) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string NewJudgeCheckToken() {
  // Tokens only need to differ between fetches, not to be secret: a proxy
  // sees the token it carries anyway.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (int word = 0; word < 2; ++word) {
    std::uint64_t bits = engine();
    // Takes four bits per digit from the low end, so a 64-bit word gives 16 digits and two give
    // 32, within kMaxJudgeCheckToken.
    for (int i = 0; i < 16; ++i, bits >>= 4) token += kDigits[bits & 0xf];
  }
  return token;
}

std::string JudgeCheckBytes(std::string_view token) {
  std::string bytes;
  bytes.reserve(kJudgeCheckLength + 64);
  // Each digest adds 64 digits, so 512 takes eight rounds, n = 0 to 7; the resize cuts only when
  // the length is no multiple of 64.
  for (int n = 0; bytes.size() < kJudgeCheckLength; ++n) {
    std::string seed = "zentrelix-check:";
    seed += token;
    seed += ':';
    seed += std::to_string(n);
    bytes += Sha256Hex(seed);
  }
  bytes.resize(kJudgeCheckLength);
  return bytes;
}

std::string JudgeCheckHeaderValue(std::string_view body) {
  return "length=" + std::to_string(body.size()) + "; sha256=" + Sha256Hex(body);
}

std::string WithJudgeCheck(std::string_view url, std::string_view token) {
  const std::size_t hash = url.find('#');
  const std::string_view head = url.substr(0, hash);
  std::string out(head);
  // Only the part before "#" is searched: "/p?a=1#x" becomes "/p?a=1&zcheck=T#x".
  out += head.find('?') == std::string_view::npos ? '?' : '&';
  out += kJudgeCheckParam;
  out += '=';
  out += token;
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

std::string_view JudgeCheckTokenOf(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == kJudgeCheckParam) {
      const std::string_view value = pair.substr(eq + 1);
      // The first zcheck with a "=" decides, even when its value is no token. The returned view
      // points into target, which must outlive it.
      return IsJudgeCheckToken(value) ? value : std::string_view{};
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string JudgeCheckHeaderOf(const std::vector<std::string>& headerLines) {
  for (const std::string& line : headerLines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (EqualsNoCaseAscii(Trim(std::string_view(line).substr(0, colon)), kJudgeCheckHeader))
      return std::string(Trim(std::string_view(line).substr(colon + 1)));
  }
  return {};
}

JudgeCheckVerdict VerifyJudgeCheck(std::string_view token, std::string_view headerValue,
                                   std::string_view body) {
  if (headerValue.empty()) return JudgeCheckVerdict::Absent;
  const bool whole = headerValue == JudgeCheckHeaderValue(body);
  // A page made for another token can still match its own header, so the check bytes are looked
  // for too, anywhere in the body because closing tags follow them in the text page.
  const bool checkBytes = body.find(JudgeCheckBytes(token)) != std::string_view::npos;
  return whole && checkBytes ? JudgeCheckVerdict::Intact : JudgeCheckVerdict::Tampered;
}
