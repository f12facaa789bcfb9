#pragma once
// Where the check of one proxy line goes: the proxy's host and port, the
// credentials the line carries and the one kind a URL line names. The line
// itself, as the operator wrote it, is what good lists and result lines
// keep; nothing here changes it.
//
// The forms of a line:
//
//   host:port                         1.2.3.4:8080
//   user:pass@host:port               bob:s3cret@1.2.3.4:1080
//   host:port:user:pass               1.2.3.4:1080:bob:s3cret
//   [v6]:port                         [2001:db8::1]:1080
//   scheme://[user:pass@]host:port    socks5://bob:s%40cret@1.2.3.4:1080
//
// In every form but the first, `host:port` may be `[v6]:port` as well.
//
// Which form a line takes is decided on the line without its leading and
// trailing blanks, by the first rule that holds:
//
//   1. it holds "://"          the URL form; the scheme is http, socks4 or
//                              socks5 in any letter case (socks4 covers
//                              4a), and only that kind is tried for the
//                              line; user and password are percent-decoded;
//                              a single "/" may end the line
//   2. it holds "@"            user:pass@host:port, split at the last "@";
//                              the user ends at the first ":" of the text
//                              before it (no ":" means no password)
//   3. it begins with "["      [v6]:port, or [v6]:port:user:pass
//   4. it has exactly three ":", the second field is all digits and the
//      first and third are not empty
//                              host:port:user:pass (a password holds no ":"
//                              in this form)
//   5. it is an IPv6 address without brackets, with or without a ":port"
//      after it               refused: its port can't be told from the address
//   6. anything else           host:port as the line has always been read:
//                              split at the first ":" (the whole line as
//                              both when there is none), the host trimmed,
//                              the port untouched
//
// In forms 1 to 4 the port is 1 to 65535 in decimal digits, the host is
// not empty and holds no blank, control character or any of ":/@[]?#\",
// a bracketed host is an IPv6 address, and a user is never empty. A line
// that breaks these rules is refused: it is not good in any kind and no
// connection is made for it. Form 6 keeps every rule it had, so a line such
// as " 1.2.3.4 :8080" or one whose port text ends in a blank is handed on as
// before.

#include <optional>
#include <string>
#include <string_view>

#include "engine/checktypes.h"

struct ProxyTarget {
  // The line breaks the rules of its form: nothing is checked.
  bool Refused = false;
  // An IPv6 host without its brackets.
  std::string Host;
  std::string Port;
  // Empty when the line carries none.
  std::string User;
  std::string Password;
  // The one kind a URL line names; any kind of the mode otherwise.
  std::optional<ProxyKind> OnlyKind;

  bool Allows(ProxyKind kind) const { return !Refused && (!OnlyKind || *OnlyKind == kind); }
};

ProxyTarget ParseProxyLine(std::string_view line);

// The line as written with its password, wherever its form puts one,
// replaced by "***": the form to show on screen. A line that breaks the
// rules of its form is masked all the same where it looks like one.
std::string MaskedProxyLine(std::string_view line);

// The line as a URL of the kind, "socks5://host:port", with the line's
// user and password (percent-encoded) before the host when it has them;
// nullopt for a line that breaks the rules of its form.
std::optional<std::string> ProxyUrl(std::string_view line, ProxyKind kind);

// "%XX" escapes to their bytes; nullopt when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text);
