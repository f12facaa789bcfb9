#pragma once
// The check our own judge adds to its answers, so that a checker knows
// exactly what a body must be and sees any change a proxy made to it.
//
// The checker asks with a fresh token in the query ("?zcheck=TOKEN"). The
// judge then ends its page with the check bytes, which only the token
// decides (so an answer cached for another request does not pass), and
// names the whole body's length and digest in the answer's
// "Zentrelix-Check" header:
//     Zentrelix-Check: length=1234; sha256=<64 hex digits>
// A body that kept its check bytes, length and digest is what the judge
// sent; a script added anywhere, a page served from a cache or one written
// by the proxy breaks at least one of them.
//
// In the text format the check bytes are the value of the page's
// ZENTRELIX_CHECK line; in the JSON format the "check" member's text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kJudgeCheckParam = "zcheck";
inline constexpr std::string_view kJudgeCheckHeader = "Zentrelix-Check";
// A token is 1 to this many letters, digits, "-" or "_".
inline constexpr std::size_t kMaxJudgeCheckToken = 64;
// The length of the check bytes (lowercase hexadecimal digits).
inline constexpr std::size_t kJudgeCheckLength = 512;

bool IsJudgeCheckToken(std::string_view token);

// A fresh token for one fetch: 32 random hexadecimal digits.
std::string NewJudgeCheckToken();

// The check bytes for a token: SHA-256 of "zentrelix-check:<token>:<n>" for
// n = 0, 1, ... in hexadecimal, joined and cut to kJudgeCheckLength.
std::string JudgeCheckBytes(std::string_view token);

// The header's value for a body: "length=N; sha256=HEX".
std::string JudgeCheckHeaderValue(std::string_view body);

// The address with the token added to its query (before any "#").
std::string WithJudgeCheck(std::string_view url, std::string_view token);

// The token a request target ("/json?zcheck=abc") carries: "" when it
// carries none, and when the value is no token.
std::string_view JudgeCheckTokenOf(std::string_view target);

enum class JudgeCheckVerdict {
  Intact,    // length, digest and check bytes as the judge sent them
  Absent,    // the answer carries no check header
  Tampered,  // a header, but the body is not the one it describes
};

// The value of the check header among an answer's header lines ("" when
// there is none).
std::string JudgeCheckHeaderOf(const std::vector<std::string>& headerLines);

// `headerValue` is the answer's "Zentrelix-Check" value ("" when it had
// none).
JudgeCheckVerdict VerifyJudgeCheck(std::string_view token, std::string_view headerValue,
                                   std::string_view body);
