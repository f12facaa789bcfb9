#include "engine/check/proxyline.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/ascii.h"
#include "common/iptext.h"
#include "common/numbers.h"
#include "common/text.h"

namespace {

constexpr std::uint32_t kMaxPort = 65535;
constexpr std::size_t kMaxPortDigits = 5;
// RFC 1123 caps a label at 63 bytes and a whole name at 253 (255 on the
// wire, with the length bytes).
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxNameBytes = 253;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

bool HasBlank(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

void Refuse(ProxyTarget& target, LineFault fault) {
  target.Refused = true;
  target.Faults.push_back(fault);
}

// The port of every form: 1 to 65535 in at most five decimal digits,
// written back without leading zeros.
std::optional<std::string> PortOf(std::string_view text, ProxyTarget& target) {
  const auto fault = [&](LineFault why) {
    Refuse(target, why);
    return std::nullopt;
  };
  if (text.empty()) return fault(LineFault::NoPort);
  if (text.find(':') != std::string_view::npos) return fault(LineFault::TooManyFields);
  if (!AllDigits(text)) return fault(LineFault::PortNotNumber);
  const auto value = text.size() > kMaxPortDigits ? std::nullopt : ReadDigits(text, kMaxPort);
  if (!value || *value < 1) return fault(LineFault::PortOutOfRange);
  return std::to_string(*value);
}

// An IPv4 address or a host name: what a host may be outside brackets.
bool IsPlainHost(std::string_view host) {
  return (IsIPv4Literal(host) && !HasBlank(host)) || IsHostName(host);
}

void CheckHost(std::string_view host, ProxyTarget& target) {
  if (host.empty()) {
    Refuse(target, LineFault::NoHost);
  } else if (!IsPlainHost(host)) {
    Refuse(target, LineFault::BadHost);
  }
}

// `host:port` or `[v6]:port` into the target's host and port; the faults
// of both are noted.
bool ReadAddress(std::string_view text, ProxyTarget& target) {
  std::string_view host;
  std::string_view port;
  const std::size_t faults = target.Faults.size();
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || !IsIPv6Literal(text.substr(1, close - 1))) {
      Refuse(target, LineFault::BadBrackets);
      return false;
    }
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size()) {
      Refuse(target, LineFault::NoPort);
      return false;
    }
    if (text[close + 1] != ':') {
      Refuse(target, LineFault::BadBrackets);
      return false;
    }
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    CheckHost(host, target);
    if (colon == std::string_view::npos) {
      Refuse(target, LineFault::NoPort);
      return false;
    }
    port = text.substr(colon + 1);
  }
  const auto portText = PortOf(port, target);
  if (target.Faults.size() != faults) return false;
  target.Host = std::string(host);
  target.Port = *portText;
  return true;
}

// `user[:pass]`; the user may not be empty.
bool ReadUserInfo(std::string_view text, bool percentEncoded, ProxyTarget& target) {
  const auto colon = text.find(':');
  std::string_view user = text.substr(0, colon);
  std::string_view pass =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!percentEncoded) {
    target.User = std::string(user);
    target.Password = std::string(pass);
  } else {
    auto decodedUser = PercentDecode(user);
    auto decodedPass = PercentDecode(pass);
    if (!decodedUser || !decodedPass) {
      Refuse(target, LineFault::BadEscape);
      return false;
    }
    target.User = std::move(*decodedUser);
    target.Password = std::move(*decodedPass);
  }
  if (target.User.empty()) {
    Refuse(target, LineFault::NoUser);
    return false;
  }
  return true;
}

// What a refused line hands on: its faults, and nothing to connect to.
ProxyTarget Refused(ProxyTarget&& read) {
  ProxyTarget target;
  target.Refused = true;
  target.Faults = std::move(read.Faults);
  return target;
}

ProxyTarget Refused(LineFault fault) {
  ProxyTarget target;
  Refuse(target, fault);
  return target;
}

// scheme://[user:pass@]address[/]
ProxyTarget ReadUrlForm(std::string_view text) {
  const auto mark = text.find("://");
  const std::string_view scheme = text.substr(0, mark);
  std::string_view rest = text.substr(mark + 3);
  ProxyTarget target;
  if (EqualsNoCaseAscii(scheme, "http")) {
    target.OnlyKind = ProxyKind::HTTP;
  } else if (EqualsNoCaseAscii(scheme, "socks4")) {
    target.OnlyKind = ProxyKind::SOCKS4;
  } else if (EqualsNoCaseAscii(scheme, "socks5")) {
    target.OnlyKind = ProxyKind::SOCKS5;
  } else {
    return Refused(LineFault::UnknownScheme);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) ReadUserInfo(rest.substr(0, at), true, target);
  const std::string_view address = at == std::string_view::npos ? rest : rest.substr(at + 1);
  if (address.find_first_of("/?#") != std::string_view::npos) {
    Refuse(target, LineFault::UrlPath);
  } else {
    ReadAddress(address, target);
  }
  if (target.Refused) return Refused(std::move(target));
  return target;
}

// [v6]:port or [v6]:port:user:pass
ProxyTarget ReadBracketForm(std::string_view text) {
  ProxyTarget target;
  const auto close = text.find(']');
  if (close == std::string_view::npos) return Refused(LineFault::BadBrackets);
  const auto credentials = text.find(':', close + 2);
  if (credentials != std::string_view::npos) {
    const std::string_view fields = text.substr(credentials + 1);
    // user:pass, both fields present and no third one.
    const auto colon = fields.find(':');
    if (colon == std::string_view::npos) {
      Refuse(target, LineFault::NoPassword);
    } else if (fields.find(':', colon + 1) != std::string_view::npos) {
      Refuse(target, LineFault::TooManyFields);
    } else {
      ReadUserInfo(fields, false, target);
    }
    text = text.substr(0, credentials);
  }
  ReadAddress(text, target);
  if (target.Refused) return Refused(std::move(target));
  return target;
}

// Whether the line is an IPv6 address without brackets, or one followed by
// ":port": either way its port can't be told from its last group.
bool IsBareIPv6(std::string_view text) {
  if (IsIPv6Literal(text)) return true;
  const auto last = text.rfind(':');
  return last != std::string_view::npos && std::count(text.begin(), text.end(), ':') >= 2 &&
         IsIPv6Literal(text.substr(0, last));
}

// Where the password of a line stands in the trimmed text, by the same
// rules that read it; an empty span when there is none.
std::pair<std::size_t, std::size_t> PasswordSpan(std::string_view text) {
  const auto afterFirstColon = [](std::string_view userInfo, std::size_t offset) {
    const auto colon = userInfo.find(':');
    if (colon == std::string_view::npos) return std::pair<std::size_t, std::size_t>{0, 0};
    return std::pair<std::size_t, std::size_t>{offset + colon + 1, offset + userInfo.size()};
  };
  std::size_t start = 0;
  if (const auto mark = text.find("://"); mark != std::string_view::npos) start = mark + 3;
  if (const auto at = text.rfind('@'); at != std::string_view::npos && at >= start)
    return afterFirstColon(text.substr(start, at - start), start);
  if (start != 0) return {0, 0};
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return {0, 0};
    const auto credentials = text.find(':', close + 2);
    if (credentials == std::string_view::npos) return {0, 0};
    return afterFirstColon(text.substr(credentials + 1), credentials + 1);
  }
  if (std::count(text.begin(), text.end(), ':') == 3) {
    const auto third = text.rfind(':');
    return {third + 1, text.size()};
  }
  return {0, 0};
}

// Every byte but the unreserved ones as %XX, so that a user or password
// reads back the same from a URL.
std::string PercentEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += {'%', kDigits[byte >> 4], kDigits[byte & 15]};
    }
  }
  return out;
}

}  // namespace

std::string MaskedProxyLine(std::string_view line) {
  const std::string_view text = Trim(line);
  const auto [begin, end] = PasswordSpan(text);
  if (begin >= end) return std::string(line);
  const std::size_t offset = static_cast<std::size_t>(text.data() - line.data());
  std::string masked(line);
  masked.replace(offset + begin, end - begin, "***");
  return masked;
}

std::optional<std::string> ProxyUrl(std::string_view line, ProxyKind kind) {
  const ProxyTarget target = ParseProxyLine(line);
  if (target.Refused) return std::nullopt;
  const bool v6 = target.Host.find(':') != std::string::npos;
  std::string url(KindName(kind));
  url += "://";
  if (!target.User.empty()) {
    url += PercentEncode(target.User);
    if (!target.Password.empty()) url += ":" + PercentEncode(target.Password);
    url += "@";
  }
  url += v6 ? "[" + target.Host + "]" : target.Host;
  return url + ":" + target.Port;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

ProxyAddress SplitProxyLine(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {std::string(Trim(line)), std::string(line)};
  return {std::string(Trim(line.substr(0, colon))), std::string(line.substr(colon + 1))};
}

ProxyTarget ParseProxyLine(std::string_view line) {
  const std::string_view text = Trim(line);
  if (text.find("://") != std::string_view::npos) return ReadUrlForm(text);

  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    ProxyTarget target;
    ReadUserInfo(text.substr(0, at), false, target);
    ReadAddress(text.substr(at + 1), target);
    if (target.Refused) return Refused(std::move(target));
    return target;
  }

  if (!text.empty() && text.front() == '[') return ReadBracketForm(text);

  if (IsBareIPv6(text)) return Refused(LineFault::BareIPv6);

  ProxyTarget target;
  switch (std::count(text.begin(), text.end(), ':')) {
    case 0:
      CheckHost(text, target);
      Refuse(target, LineFault::NoPort);
      break;
    case 1: {
      // Host and port lose the blanks around them: a port copied with a
      // blank after it is still the port.
      const ProxyAddress plain = SplitProxyLine(text);
      CheckHost(plain.Host, target);
      const auto port = PortOf(Trim(plain.Port), target);
      if (target.Refused) break;
      target.Host = plain.Host;
      target.Port = *port;
      break;
    }
    case 3: {
      const auto first = text.find(':');
      const auto second = text.find(':', first + 1);
      const auto third = text.find(':', second + 1);
      ReadAddress(text.substr(0, second), target);
      target.User = std::string(text.substr(second + 1, third - second - 1));
      target.Password = std::string(text.substr(third + 1));
      if (target.User.empty()) Refuse(target, LineFault::NoUser);
      break;
    }
    default:
      Refuse(target, LineFault::TooManyFields);
      break;
  }
  if (target.Refused) return Refused(std::move(target));
  return target;
}

std::string_view LineFaultText(LineFault fault) {
  switch (fault) {
    case LineFault::NoHost:
      return "no host";
    case LineFault::BadHost:
      return "bad host (not an IP address or host name)";
    case LineFault::NoPort:
      return "no port";
    case LineFault::PortNotNumber:
      return "the port is not a number";
    case LineFault::PortOutOfRange:
      return "port out of range (1 to 65535)";
    case LineFault::TooManyFields:
      return "too many fields";
    case LineFault::BareIPv6:
      return "an IPv6 address without brackets";
    case LineFault::BadBrackets:
      return "the brackets hold no IPv6 address";
    case LineFault::UnknownScheme:
      return "the scheme is not http, socks4 or socks5";
    case LineFault::UrlPath:
      return "more than host and port after the scheme";
    case LineFault::BadEscape:
      return "a % without two hexadecimal digits";
    case LineFault::NoUser:
      return "an empty user name";
    case LineFault::NoPassword:
      return "a user without a password";
  }
  return {};
}

std::string BadLineReason(const ProxyTarget& target) {
  std::string reason;
  for (const LineFault fault : target.Faults) {
    if (!reason.empty()) reason += ", ";
    reason += LineFaultText(fault);
  }
  if (reason.empty()) reason = "not a proxy line";
  return reason +
         "; a proxy line is host:port, user:pass@host:port, host:port:user:pass, [v6]:port, "
         "[v6]:port:user:pass, or http://, socks4:// or socks5:// before [user:pass@]host:port";
}

bool IsHostName(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxNameBytes) return false;
  std::string_view label;
  for (std::string_view rest = text;;) {
    const auto dot = rest.find('.');
    label = rest.substr(0, dot);
    const bool letterDigitHyphen =
        std::all_of(label.begin(), label.end(), [](char c) { return IsAsciiAlnum(c) || c == '-'; });
    if (label.empty() || label.size() > kMaxLabelBytes || !letterDigitHyphen ||
        label.front() == '-' || label.back() == '-')
      return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !AllDigits(label);
}
