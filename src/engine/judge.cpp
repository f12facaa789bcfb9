#include "engine/judge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/iptext.h"
#include "common/text.h"
#include "net/http/textutil.h"

namespace {

// A JSON page nests no deeper than this; deeper values are not an echo and
// would only cost stack.
constexpr int kMaxJsonDepth = 32;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower case, "_" read as "-".
std::string HeaderKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (char c : name) key.push_back(c == '_' ? '-' : LowerAscii(c));
  return key;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- the JSON format ---------------------------------------------------------

// Reads just enough JSON (RFC 8259) to find the two members of an echo;
// every other value is read over and dropped.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : FText(text) {}

  bool ReadEcho(JudgeEcho& echo) {
    SkipBlanks();
    if (!Take('{')) return false;
    bool named = false;
    if (Take('}')) return false;
    do {
      std::string key;
      SkipBlanks();
      if (!ReadString(key)) return false;
      SkipBlanks();
      if (!Take(':')) return false;
      SkipBlanks();
      if (EqualsNoCase(key, "origin") && Peek() == '"') {
        std::string origin;
        if (!ReadString(origin)) return false;
        ReadOrigin(origin, echo);
        named = named || !echo.RemoteAddr.empty();
      } else if (EqualsNoCase(key, "headers") && Peek() == '{') {
        if (!ReadHeaders(echo)) return false;
        named = named || !echo.Headers.empty();
      } else if (!SkipValue(1)) {
        return false;
      }
      SkipBlanks();
    } while (Take(','));
    return Take('}') && named;
  }

 private:
  char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || FPos >= FText.size()) return false;
    ++FPos;
    return true;
  }
  void SkipBlanks() {
    while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == '\t' ||
                                   FText[FPos] == '\r' || FText[FPos] == '\n'))
      ++FPos;
  }

  static void ReadOrigin(std::string_view origin, JudgeEcho& echo) {
    std::vector<std::string> addresses;
    std::size_t pos = 0;
    while (pos <= origin.size()) {
      const auto comma = std::min(origin.find(',', pos), origin.size());
      const std::string_view item = Trim(origin.substr(pos, comma - pos));
      if (!item.empty()) addresses.emplace_back(item);
      pos = comma + 1;
    }
    if (addresses.empty()) return;
    echo.RemoteAddr = addresses.back();
    addresses.pop_back();
    echo.OtherAddrs = std::move(addresses);
  }

  bool ReadHeaders(JudgeEcho& echo) {
    Take('{');
    SkipBlanks();
    if (Take('}')) return true;
    do {
      std::string name;
      SkipBlanks();
      if (!ReadString(name)) return false;
      SkipBlanks();
      if (!Take(':')) return false;
      SkipBlanks();
      std::string value;
      if (Peek() == '"') {
        if (!ReadString(value)) return false;
        echo.Headers.emplace_back(std::move(name), std::move(value));
      } else if (Peek() == '[') {
        if (!ReadTextList(value)) return false;
        echo.Headers.emplace_back(std::move(name), std::move(value));
      } else if (!SkipValue(2)) {
        return false;
      }
      SkipBlanks();
    } while (Take(','));
    return Take('}');
  }

  // A list of texts joined with ", "; other items are read over.
  bool ReadTextList(std::string& joined) {
    Take('[');
    SkipBlanks();
    if (Take(']')) return true;
    do {
      SkipBlanks();
      if (Peek() == '"') {
        std::string item;
        if (!ReadString(item)) return false;
        if (!joined.empty()) joined += ", ";
        joined += item;
      } else if (!SkipValue(3)) {
        return false;
      }
      SkipBlanks();
    } while (Take(','));
    return Take(']');
  }

  bool ReadHex4(char32_t& value) {
    if (FPos + 4 > FText.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexDigit(FText[FPos++]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  bool ReadString(std::string& out) {
    if (!Take('"')) return false;
    while (FPos < FText.size()) {
      const char c = FText[FPos++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (FPos >= FText.size()) return false;
      const char escape = FText[FPos++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out.push_back(escape);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t cp = 0;
          if (!ReadHex4(cp)) return false;
          // A surrogate pair names one character; a lone half is replaced.
          if (cp >= 0xD800 && cp <= 0xDBFF && FText.substr(FPos, 2) == "\\u") {
            const std::size_t mark = FPos;
            FPos += 2;
            char32_t low = 0;
            if (ReadHex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              FPos = mark;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool SkipValue(int depth) {
    if (depth > kMaxJsonDepth) return false;
    SkipBlanks();
    const char c = Peek();
    if (c == '"') {
      std::string ignored;
      return ReadString(ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++FPos;
      SkipBlanks();
      if (Take(close)) return true;
      do {
        SkipBlanks();
        if (c == '{') {
          std::string ignored;
          if (!ReadString(ignored)) return false;
          SkipBlanks();
          if (!Take(':')) return false;
        }
        if (!SkipValue(depth + 1)) return false;
        SkipBlanks();
      } while (Take(','));
      return Take(close);
    }
    // A number, true, false or null: its characters up to the next
    // separator; what they spell does not matter here.
    const std::size_t start = FPos;
    while (FPos < FText.size() &&
           std::string_view(",}] \t\r\n").find(FText[FPos]) == std::string_view::npos)
      ++FPos;
    return FPos > start;
  }

  std::string_view FText;
  std::size_t FPos = 0;
};

// ---- the text format ---------------------------------------------------------

// The line without its HTML tags and with the common entities decoded.
std::string PlainLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '<') {
      const auto close = line.find('>', i);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    if (c == '&') {
      static constexpr std::array<std::pair<std::string_view, char>, 6> kEntities{{
          {"&amp;", '&'},
          {"&lt;", '<'},
          {"&gt;", '>'},
          {"&quot;", '"'},
          {"&#39;", '\''},
          {"&apos;", '\''},
      }};
      const auto entity = std::find_if(kEntities.begin(), kEntities.end(), [&](const auto& e) {
        return line.substr(i, e.first.size()) == e.first;
      });
      if (entity != kEntities.end()) {
        out.push_back(entity->second);
        i += entity->first.size() - 1;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void ReadTextLine(std::string_view rawLine, JudgeEcho& echo) {
  const std::string line = PlainLine(rawLine);
  const std::string_view text = Trim(line);
  std::size_t end = 0;
  while (end < text.size() && IsNameChar(text[end])) ++end;
  if (end == 0) return;
  const std::string_view name = text.substr(0, end);
  const std::string_view rest = Trim(text.substr(end));
  if (rest.empty() || rest.front() != '=') return;
  const std::string_view value = Trim(rest.substr(1));
  if (EqualsNoCase(name, "REMOTE_ADDR")) {
    if (echo.RemoteAddr.empty()) echo.RemoteAddr = std::string(value);
    return;
  }
  constexpr std::string_view kHeaderPrefix = "HTTP_";
  if (name.size() > kHeaderPrefix.size() &&
      EqualsNoCase(name.substr(0, kHeaderPrefix.size()), kHeaderPrefix)) {
    std::string header(name.substr(kHeaderPrefix.size()));
    std::replace(header.begin(), header.end(), '_', '-');
    echo.Headers.emplace_back(std::move(header), std::string(value));
  }
}

// ---- addresses ---------------------------------------------------------------

// The 16 bytes of an address text, an IPv4 address as its IPv4-mapped
// IPv6 form; brackets around an IPv6 address are allowed.
std::optional<TIPv6Bytes> AddressBytes(std::string_view text) {
  text = Trim(text);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  if (IsIPv4Literal(text) && text.find_first_of(" \t") == std::string_view::npos) {
    const TIPv4Bytes v4 = IPv4TextToBytes(text);
    TIPv6Bytes mapped{};
    mapped[10] = 0xFF;
    mapped[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), mapped.begin() + 12);
    return mapped;
  }
  if (IsIPv6Literal(text)) return IPv6TextToBytes(text);
  return std::nullopt;
}

bool IsAddressChar(char c) { return HexDigit(c) >= 0 || c == '.' || c == ':' || c == '%'; }

}  // namespace

JudgeEcho ParseJudgeEcho(std::string_view text) {
  JudgeEcho echo;
  const std::string_view body = Trim(text);
  if (!body.empty() && body.front() == '{') {
    JsonReader reader(body);
    echo.Parsed = reader.ReadEcho(echo);
    if (!echo.Parsed) echo = JudgeEcho{};
    return echo;
  }
  ForEachLine(body, [&](std::string_view line) { ReadTextLine(line, echo); });
  echo.Parsed = !echo.RemoteAddr.empty() || !echo.Headers.empty();
  return echo;
}

JudgeEcho ReadJudgePage(std::string_view body) {
  std::size_t nulLine = 0;
  JudgeEcho echo = ParseJudgeEcho(DecodeText(std::string(body), &nulLine));
  echo.CutAtNul = nulLine != 0;
  return echo;
}

std::string ExitAddress(const JudgeEcho& echo) {
  if (!AddressBytes(echo.RemoteAddr)) return {};
  std::string_view text = Trim(echo.RemoteAddr);
  if (text.front() == '[') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

bool IsPlainHttpJudge(std::string_view url) {
  return !Trim(url).empty() && UpperText(SplitUrl(url).Scheme) == "HTTP";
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

bool SameAddress(std::string_view a, std::string_view b) {
  const auto first = AddressBytes(a);
  const auto second = AddressBytes(b);
  return first && second && *first == *second;
}

bool TextNamesAddress(std::string_view text, std::string_view address) {
  const auto wanted = AddressBytes(address);
  if (!wanted) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!IsAddressChar(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && IsAddressChar(text[end])) ++end;
    std::string_view token = text.substr(pos, end - pos);
    pos = end;
    // A sentence may end right after an address, and an IPv6 address may
    // itself end in "::" ("2001:db8::."): the token as it stands, without
    // its last dots, and without its last dots and colons.
    if (AddressBytes(token) == wanted) return true;
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    if (AddressBytes(token) == wanted) return true;
    while (!token.empty() && (token.back() == '.' || token.back() == ':')) token.remove_suffix(1);
    if (AddressBytes(token) == wanted) return true;
    // An IPv4 address with its port.
    const auto colon = token.rfind(':');
    if (colon != std::string_view::npos && token.find(':') == colon &&
        AddressBytes(token.substr(0, colon)) == wanted)
      return true;
  }
  return false;
}

Anonymity JudgeLevel(const JudgeEcho& echo, std::string_view ownAddress, bool proxyRewrote) {
  if (Trim(ownAddress).empty() || !AddressBytes(ownAddress)) return Anonymity::Unknown;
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
