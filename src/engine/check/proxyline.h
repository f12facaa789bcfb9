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
//   4. it is an IPv6 address without brackets, with or without a ":port"
//      after it               refused: its port can't be told from the address
//   5. it has exactly three ":" host:port:user:pass (a password holds no ":"
//                              in this form); the user is not empty
//   6. it has one ":"          host:port, the host and the port each without
//                              the blanks around them
//   7. anything else           refused: no port, or too many fields
//
// In every form the port is 1 to 65535 in at most five decimal digits
// (leading zeros dropped in Port), and the host is an IPv4 address, an IPv6
// address in brackets or a host name of RFC 1123: labels of letters,
// digits and hyphens, none longer than 63 bytes nor beginning or ending
// with a hyphen, the last not all digits (so that 999.1.1.1 is no name),
// with at most one "." after the last. A line that breaks these rules is
// refused: it is not good in any kind, no name is looked up and no
// connection is made for it, and its faults say what was wrong.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/check/checktypes.h"

// What is wrong with a refused line.
enum class LineFault : std::uint8_t {
  NoHost,
  BadHost,  // neither an IP address nor a host name
  NoPort,
  PortNotNumber,
  PortOutOfRange,  // not 1 to 65535
  TooManyFields,
  BareIPv6,     // an IPv6 address without brackets
  BadBrackets,  // the brackets hold no IPv6 address, or do not close
  UnknownScheme,
  UrlPath,  // a URL with more than its host and port
  BadEscape,
  NoUser,
  NoPassword,  // [v6]:port:user without its password
};

// The fault in a few words: "no port", "port out of range (1 to 65535)".
std::string_view LineFaultText(LineFault fault);

struct ProxyTarget {
  // The line breaks the rules of its form: nothing is checked. Faults says
  // why, in the order they were found.
  bool Refused = false;
  std::vector<LineFault> Faults;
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

// Host and port of a `ProxyLine`: split at the first colon, host trimmed, port
// untouched. Without a colon both are the whole line (the fetch then fails in
// the socket layer, which is the intended verdict for such a line).
struct ProxyAddress {
  std::string Host;
  std::string Port;
};
ProxyAddress SplitProxyLine(std::string_view line);

// Why a refused line is not checked, and the forms a line may take:
// "no port; a proxy line is host:port, ...". Never holds a credential.
std::string BadLineReason(const ProxyTarget& target);

// Whether the text is a host name of RFC 1123 (see above); IP addresses
// are not names.
bool IsHostName(std::string_view text);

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
