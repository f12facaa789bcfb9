#include "engine/checktypes.h"

#include "common/text.h"

std::string_view ResultSuffix(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::SOCKS5:
      return " - socks5";
    case ProxyKind::SOCKS4:
      return " - socks4";
    case ProxyKind::HTTP:
      return " - http";
  }
  // Reached only by a value that no case names; it yields an empty view.
  return {};
}

std::string_view KindName(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::SOCKS5:
      return "socks5";
    case ProxyKind::SOCKS4:
      return "socks4";
    case ProxyKind::HTTP:
      return "http";
  }
  return {};
}

std::string_view AnonymityName(Anonymity level) {
  switch (level) {
    case Anonymity::Unknown:
      return "unknown";
    case Anonymity::Transparent:
      return "transparent";
    case Anonymity::Anonymous:
      return "anonymous";
    case Anonymity::Elite:
      return "elite";
  }
  return {};
}

std::string CheckRecord::ResultLine() const { return Line + std::string(ResultSuffix(Kind)); }

ProxyAddress SplitProxyLine(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {std::string(Trim(line)), std::string(line)};
  return {std::string(Trim(line.substr(0, colon))), std::string(line.substr(colon + 1))};
}
