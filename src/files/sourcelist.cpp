#include "files/sourcelist.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/text.h"
#include "files/textfile.h"

namespace files {

namespace {

constexpr std::string_view kMask = "***";

std::optional<ProxyKind> KindFromTag(std::string_view word) {
  if (EqualsNoCaseAscii(word, "http")) return ProxyKind::HTTP;
  if (EqualsNoCaseAscii(word, "socks4")) return ProxyKind::SOCKS4;
  if (EqualsNoCaseAscii(word, "socks5")) return ProxyKind::SOCKS5;
  return std::nullopt;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCaseAscii(text.substr(0, prefix.size()), prefix);
}

// The cast matters where char is signed: bytes of 0x80 and up would be negative there and count as
// blanks, splitting a UTF-8 path in mid-character.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// RFC 3986 unreserved characters pass; every other byte is written %XX.
void AppendPercentEncoded(std::string& out, std::string_view text) {
  constexpr const char* kHex = "0123456789ABCDEF";
  for (const char c : text) {
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // Unsigned before the shift, so that both halves index kHex within 0..15: byte 0xC3 gives
      // "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
}

}  // namespace

bool ListSource::Remote() const {
  return StartsWithNoCase(Address, "http://") || StartsWithNoCase(Address, "https://");
}

std::optional<ListSource> ReadSourceLine(std::string_view line) {
  const std::string_view text = Trim(line);
  // Only a leading '#' makes a comment; a later one, such as a URL's fragment, stays in the
  // address.
  if (text.empty() || text.front() == '#') return std::nullopt;
  ListSource source;
  std::size_t wordEnd = 0;
  while (wordEnd < text.size() && !IsBlank(text[wordEnd])) ++wordEnd;
  const std::string_view rest = Trim(text.substr(wordEnd));
  // Both conditions are needed: "socks5" alone is taken as an address, and so is "my list.txt",
  // whose first word is no tag and which keeps its space.
  if (const auto kind = KindFromTag(text.substr(0, wordEnd)); kind && !rest.empty()) {
    source.Kind = kind;
    source.Address = std::string(rest);
  } else {
    source.Address = std::string(text);
  }
  return source;
}

std::vector<ListSource> ReadSourcesText(std::string_view text) {
  std::vector<ListSource> sources;
  ForEachLine(text, [&](std::string_view line) {
    if (auto source = ReadSourceLine(line)) sources.push_back(std::move(*source));
  });
  return sources;
}

std::vector<ListSource> ReadSourcesFile(const std::string& path) {
  // The text is a temporary that lives until the call returns; that is enough, since each
  // ListSource holds a copy of its address.
  return ReadSourcesText(ReadTextFile(path));
}

std::string_view KindTag(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::HTTP:
      return "http";
    case ProxyKind::SOCKS4:
      return "socks4";
    case ProxyKind::SOCKS5:
      return "socks5";
  }
  return "http";
}

std::optional<std::pair<std::size_t, std::size_t>> AddressSecret(std::string_view address) {
  const std::size_t schemeEnd = address.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::size_t authority = schemeEnd + 3;
  const std::string_view rest = address.substr(authority);
  const std::size_t firstAt = rest.find('@');
  if (firstAt == std::string_view::npos) return std::nullopt;
  std::size_t at = firstAt;
  const std::size_t slash = rest.find('/');
  if (slash < at) {
    const std::string_view hostPort = rest.substr(0, slash);
    const std::size_t colon = hostPort.find(':');
    // A bracketed IPv6 host holds colons of its own.
    if (colon == std::string_view::npos || hostPort.starts_with('[')) return std::nullopt;
    const std::string_view port = hostPort.substr(colon + 1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!port.empty() && std::all_of(port.begin(), port.end(), digit)) return std::nullopt;
  } else {
    // A password that holds an "@" of its own: the host follows the last.
    at = rest.substr(0, slash).rfind('@');
  }
  // The user ends where the client ends it, at a ":" before the first "@".
  const std::size_t colon = rest.substr(0, firstAt).find(':');
  const std::size_t begin = colon == std::string_view::npos ? 0 : colon + 1;
  return std::pair{authority + begin, authority + at};
}

std::string MaskedAddress(std::string_view address) {
  const auto secret = AddressSecret(address);
  if (!secret) return std::string(address);
  std::string masked(address.substr(0, secret->first));
  masked.append(kMask);
  masked.append(address.substr(secret->second));
  return masked;
}

std::string SourceLabel(const ListSource& source) {
  std::string label;
  if (source.Kind) {
    label.append(KindTag(*source.Kind));
    label.push_back(' ');
  }
  label += MaskedAddress(source.Address);
  return label;
}

std::string TaggedLine(const std::optional<ProxyKind>& kind, std::string_view item) {
  if (!kind) return std::string(item);
  std::string line(KindTag(*kind));
  line.append("://");
  // The host follows the last "@" (a bracketed IPv6 address holds none).
  const std::size_t at = item.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = item.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    AppendPercentEncoded(line, userInfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      line.push_back(':');
      AppendPercentEncoded(line, userInfo.substr(colon + 1));
    }
    line.push_back('@');
    item.remove_prefix(at + 1);
  }
  line.append(item);
  return line;
}

}  // namespace files
