#pragma once
// Reading a judge's page: the page that echoes the request it received,
// the address it came from and its header lines. Pure text work, no I/O;
// what the echo means for the proxy is the verdict's business
// (engine/check/judge.h).
//
// Two page formats are read:
//
//   text, as the common public judges write it (HTML around it is ignored,
//   one variable a line, entities such as &amp; decoded):
//       REMOTE_ADDR = 5.6.7.8
//       HTTP_VIA = 1.1 proxy.example (squid)
//       HTTP_X_FORWARDED_FOR = 1.2.3.4
//     HTTP_<NAME> is the header <NAME> with "_" read as "-".
//
//   a JSON object (read by nlohmann/json; strict RFC 8259, what follows
//   the object is ignored, nesting capped at kMaxJudgeJsonDepth):
//       {"origin": "5.6.7.8", "headers": {"Via": "1.1 proxy", ...}}
//     "origin" may list several addresses ("1.2.3.4, 5.6.7.8"): the request
//     came from the last, and the others were named by proxies on the way.
//     A header whose value is a list of texts counts with them joined.
//     The member names "origin" and "headers" match in any letter case.
//
// A page is an echo when it names the remote address or at least one
// header; anything else is not a judge's answer, and leaves nothing behind.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A JSON page nests no deeper than this: an echo needs three levels, and a
// page the proxy under test writes could otherwise make the reader keep a
// state for every one of millions of brackets.
inline constexpr int kMaxJudgeJsonDepth = 32;

struct JudgeEcho {
  bool Parsed = false;
  // The address the request came from; "" when the page named none.
  std::string RemoteAddr;
  // Further addresses the page names beside it (the first ones of a JSON
  // origin list).
  std::vector<std::string> OtherAddrs;
  // Header names as the page writes them (text format: "X-FORWARDED-FOR").
  std::vector<std::pair<std::string, std::string>> Headers;
  // A NUL ended the page's text: what followed it, perhaps a header that
  // names the operator, was never read.
  bool CutAtNul = false;
};

// The page's body as text (decoded by the program's text rules).
JudgeEcho ParseJudgeEcho(std::string_view text);

// The page's body as bytes: decoded by the program's text rules (which end
// the text at a NUL, noted in CutAtNul) and read as above.
JudgeEcho ReadJudgePage(std::string_view body);
