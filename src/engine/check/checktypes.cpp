#include "engine/check/checktypes.h"

#include "common/iptext.h"

std::string_view ResultSuffix(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::SOCKS5:
      return " - socks5";
    case ProxyKind::SOCKS4:
      return " - socks4";
    case ProxyKind::HTTP:
      return " - http";
  }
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

std::string_view FailReasonName(FailReason reason) {
  switch (reason) {
    case FailReason::None:
      return "";
    case FailReason::BadLine:
      return "bad-line";
    case FailReason::Refused:
      return "refused";
    case FailReason::Unreachable:
      return "unreachable";
    case FailReason::Timeout:
      return "timeout";
    case FailReason::Closed:
      return "closed";
    case FailReason::ProxyRefused:
      return "proxy-refused";
    case FailReason::AuthRequired:
      return "auth-required";
    case FailReason::AuthFailed:
      return "auth-failed";
    case FailReason::TlsFailed:
      return "tls-failed";
    case FailReason::BadAnswer:
      return "bad-answer";
    case FailReason::BadStatus:
      return "bad-status";
    case FailReason::NoMarker:
      return "no-marker";
    case FailReason::NoEcho:
      return "no-echo";
    case FailReason::Tampered:
      return "tampered";
    case FailReason::Stopped:
      return "stopped";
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

std::optional<bool> CheckRecord::ExitsElsewhere() const {
  if (ExitIp.empty() || EntryIp.empty()) return std::nullopt;
  return !SameAddress(ExitIp, EntryIp);
}

std::string CheckRecord::ResultLine() const { return Line + std::string(ResultSuffix(Kind)); }
