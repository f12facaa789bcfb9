#include "engine/proxyline.h"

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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

// The port of forms 1 to 4: 1 to 65535 in decimal digits, written back
// without leading zeros.
std::optional<std::string> PortOf(std::string_view text) {
  if (text.size() > kMaxPortDigits) return std::nullopt;
  const auto value = ReadDigits(text, kMaxPort);
  if (!value || *value < 1) return std::nullopt;
  return std::to_string(*value);
}

// A host name or IPv4 address of forms 1 to 4. The characters refused are
// those that would end or split the host in a URL or in a request line.
bool IsPlainHost(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 32 || byte == 127 ||
           std::string_view(":/@[]?#\\").find(c) != std::string_view::npos;
  });
}

// `host:port` or `[v6]:port` into the target's host and port.
bool ReadAddress(std::string_view text, ProxyTarget& target) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!IsIPv6Literal(host)) return false;
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!IsPlainHost(host)) return false;
  }
  const auto portText = PortOf(port);
  if (!portText) return false;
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
    if (!decodedUser || !decodedPass) return false;
    target.User = std::move(*decodedUser);
    target.Password = std::move(*decodedPass);
  }
  return !target.User.empty();
}

ProxyTarget Refused() {
  ProxyTarget target;
  target.Refused = true;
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
    return Refused();
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos && !ReadUserInfo(rest.substr(0, at), true, target))
    return Refused();
  if (!ReadAddress(at == std::string_view::npos ? rest : rest.substr(at + 1), target))
    return Refused();
  return target;
}

// [v6]:port or [v6]:port:user:pass
ProxyTarget ReadBracketForm(std::string_view text) {
  ProxyTarget target;
  const auto close = text.find(']');
  if (close == std::string_view::npos) return Refused();
  const auto credentials = text.find(':', close + 2);
  if (credentials != std::string_view::npos) {
    const std::string_view fields = text.substr(credentials + 1);
    // user:pass, both fields present and no third one.
    const auto colon = fields.find(':');
    if (colon == std::string_view::npos || fields.find(':', colon + 1) != std::string_view::npos ||
        !ReadUserInfo(fields, false, target))
      return Refused();
    text = text.substr(0, credentials);
  }
  if (!ReadAddress(text, target)) return Refused();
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
  // A line read the old way may name no port a URL can hold ("h:http").
  const auto port = PortOf(Trim(target.Port));
  const bool v6 = target.Host.find(':') != std::string::npos;
  if (target.Refused || !port || !(v6 || IsPlainHost(target.Host))) return std::nullopt;
  std::string url(KindName(kind));
  url += "://";
  if (!target.User.empty()) {
    url += PercentEncode(target.User);
    if (!target.Password.empty()) url += ":" + PercentEncode(target.Password);
    url += "@";
  }
  url += v6 ? "[" + target.Host + "]" : target.Host;
  return url + ":" + *port;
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

ProxyTarget ParseProxyLine(std::string_view line) {
  const std::string_view text = Trim(line);
  if (text.find("://") != std::string_view::npos) return ReadUrlForm(text);

  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    ProxyTarget target;
    if (!ReadUserInfo(text.substr(0, at), false, target) ||
        !ReadAddress(text.substr(at + 1), target))
      return Refused();
    return target;
  }

  if (!text.empty() && text.front() == '[') return ReadBracketForm(text);

  if (std::count(text.begin(), text.end(), ':') == 3) {
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    const auto third = text.find(':', second + 1);
    const std::string_view host = text.substr(0, first);
    const std::string_view port = text.substr(first + 1, second - first - 1);
    const std::string_view user = text.substr(second + 1, third - second - 1);
    if (!host.empty() && AllDigits(port) && !user.empty()) {
      ProxyTarget target;
      if (!ReadAddress(text.substr(0, second), target)) return Refused();
      target.User = std::string(user);
      target.Password = std::string(text.substr(third + 1));
      return target;
    }
  }

  if (IsBareIPv6(text)) return Refused();

  const ProxyAddress plain = SplitProxyLine(line);
  ProxyTarget target;
  target.Host = plain.Host;
  target.Port = plain.Port;
  return target;
}
