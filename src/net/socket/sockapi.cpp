#include "net/socket/sockapi.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>

#include "common/iptext.h"
#include "common/numbers.h"
#include "net/socket/sockerrors.h"
#include "net/socket/waithook.h"

namespace {

constexpr std::size_t kHostBufferSize = 1025;   // NI_MAXHOST
constexpr std::size_t kServiceBufferSize = 32;  // NI_MAXSERV
constexpr std::size_t kLocalNameBufferSize = 255;

// Process-wide binding state; every access holds ResolverLock.
struct LibraryState {
  int Users = 0;
  void* Handle = nullptr;  // a library loaded by name; null for the C library's own
  TWSAData Record{};
};

LibraryState& State() {
  static LibraryState state;
  return state;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

int Query(const char* node, const char* service, const addrinfo& hints, AddrInfoList& list) {
  addrinfo* raw = nullptr;
  int r = 0;
  {
    // A name may wait for a resolver far away.
    const BlockingWait waiting;
    r = getaddrinfo(node, service, &hints, &raw);
  }
  list.reset(raw);
  return r;
}

// The query a direct connect makes for its port, without a host.
int QueryPort(const std::string& port, int sockProtocol, int sockType, AddrInfoList& list) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = sockType;
  hints.ai_protocol = sockProtocol;
  hints.ai_flags = AI_PASSIVE;
  return Query(nullptr, port.c_str(), hints, list);
}

// The family an address text names when it is one of the four fixed
// addresses that are built without asking for a host; AF_UNSPEC otherwise.
int FixedAddressFamily(const std::string& ip, bool& wildcard) {
  wildcard = ip == "0.0.0.0" || ip == "::0";
  if (ip == "0.0.0.0" || ip == "127.0.0.1") return AF_INET;
  if (ip == "::0" || ip == "::1") return AF_INET6;
  return AF_UNSPEC;
}

// The resolver reads a port number with strtoul and keeps its low 16 bits,
// so "70000" would quietly become port 4464 and a proxy line would be
// checked against a port it never named. A number outside 0..65535 (or a
// negative one) is refused as an unknown service instead.
bool NumericPortOutOfRange(const std::string& port) {
  std::size_t at = 0;
  while (at < port.size() && std::isspace(static_cast<unsigned char>(port[at]))) ++at;
  bool negative = false;
  if (at < port.size() && (port[at] == '+' || port[at] == '-')) {
    negative = port[at] == '-';
    ++at;
  }
  if (at == port.size()) return false;
  const char* first = port.data() + at;
  const char* last = port.data() + port.size();
  if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || end != last) return true;  // too large for any integer
  return value > 65535 || (negative && value != 0);
}

// A port written as plain decimal digits within 0..65535, read as the
// resolver would read it. Such a port needs no resolver call: asked for a
// port alone, the resolver answers for both families and then sorts its
// answers, which costs a netlink query and a probe socket per answer, on
// every connection through a proxy.
// Only for the pairings the resolver serves ports on; a raw socket, or a
// protocol that does not match its type, still gets the resolver's refusal.
std::optional<std::uint16_t> PlainPortNumber(const std::string& port, int sockProtocol,
                                             int sockType) {
  const bool servedPair =
      (sockType == SOCK_STREAM && (sockProtocol == 0 || sockProtocol == IPPROTO_TCP)) ||
      (sockType == SOCK_DGRAM && (sockProtocol == 0 || sockProtocol == IPPROTO_UDP));
  if (!servedPair) return std::nullopt;
  const auto value = ReadDigits(port, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The host text as the resolver is to read it. The system resolver reads
// a dotted part with a leading zero as octal ("010" is 8) where the IP text
// functions, and so the SOCKS requests, read it as decimal: an IPv4 literal
// goes to the resolver in its plain dotted form, so that one text names one
// address on every road.
std::string ResolverHostText(const std::string& ip) {
  if (!IsIPv4Literal(ip)) return ip;
  return IPv4BytesToText(IPv4TextToBytes(ip));
}

void CopyAnswer(const addrinfo& answer, TVarSin& sin) {
  const std::size_t length = std::min<std::size_t>(answer.ai_addrlen, sizeof(TVarSin));
  std::memcpy(sin.Bytes, answer.ai_addr, length);
}

void CopyText(std::array<char, 257>& to, const char* text) {
  std::strncpy(to.data(), text, to.size() - 1);
}

void CopyText(std::array<char, 129>& to, const char* text) {
  std::strncpy(to.data(), text, to.size() - 1);
}

}  // namespace

std::mutex& ResolverLock() {
  static std::mutex lock;
  return lock;
}

bool LoadSocketLibrary(const std::string& libraryName) {
  std::lock_guard<std::mutex> guard(ResolverLock());
  LibraryState& state = State();
  if (state.Users > 0) {
    ++state.Users;
    return true;
  }
  if (!libraryName.empty() && libraryName != kSocketLibraryName) {
    void* handle = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    state.Handle = handle;
  }
  ++state.Users;
  return true;
}

bool UnloadSocketLibrary() {
  std::lock_guard<std::mutex> guard(ResolverLock());
  LibraryState& state = State();
  if (state.Users > 0) --state.Users;
  if (state.Users == 0 && state.Handle != nullptr) {
    dlclose(state.Handle);
    state.Handle = nullptr;
  }
  return true;
}

int SocketLibraryUsers() {
  std::lock_guard<std::mutex> guard(ResolverLock());
  return State().Users;
}

void SocketStartup(const std::string& libraryName) {
  ResolverLock();  // the lock exists before anything else here runs
  if (!LoadSocketLibrary(libraryName)) {
    throw ESocketError(kSocketLoadErrorText, 0, kSocketLoadErrorText);
  }
  // The C library's sockets need no start-up call; the record describes them
  // the way a version 2.2 library would (no socket or datagram limits).
  std::lock_guard<std::mutex> guard(ResolverLock());
  TWSAData& record = State().Record;
  record = TWSAData{};
  record.wVersion = kSocketVersion;
  record.wHighVersion = kSocketVersion;
  CopyText(record.szDescription, "BSD sockets of the C library");
  CopyText(record.szSystemStatus, "Running");
  // A send to a peer that has gone away must come back as an error the
  // socket can report, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
}

void SocketCleanup() {
  {
    std::lock_guard<std::mutex> guard(ResolverLock());
    State().Record = TWSAData{};
  }
  UnloadSocketLibrary();
}

TWSAData SocketStartupRecord() {
  std::lock_guard<std::mutex> guard(ResolverLock());
  return State().Record;
}

bool UsesAddrInfo(int /*family*/) { return true; }

int FillSockAddr(TVarSin& sin, const std::string& ip, const std::string& port, int family,
                 int sockProtocol, int sockType, bool preferIP4) {
  sin = TVarSin{};
  addrinfo first{};
  addrinfo second{};
  bool twoPasses = false;
  if (family == AF_UNSPEC) {
    twoPasses = true;
    first.ai_family = preferIP4 ? AF_INET : AF_INET6;
    second.ai_family = preferIP4 ? AF_INET6 : AF_INET;
  } else {
    first.ai_family = family;
  }
  first.ai_socktype = second.ai_socktype = sockType;
  first.ai_protocol = second.ai_protocol = sockProtocol;

  TVarSin found;
  int r = LookupAddr(ip, port, first, found);
  if (r == 0) sin = found;
  if (r != 0 && twoPasses) {
    r = LookupAddr(ip, port, second, found);
    if (r == 0) sin = found;
  }
  return r;
}

int LookupAddr(const std::string& ipText, const std::string& port, const addrinfo& hints,
               TVarSin& sin) {
  sin = TVarSin{};
  const std::string ip = ResolverHostText(ipText);
  addrinfo query = hints;
  AddrInfoList list;
  int r = 0;
  if (query.ai_socktype == SOCK_RAW) {
    query.ai_socktype = 0;
    query.ai_protocol = 0;
    r = Query(ip.c_str(), nullptr, query, list);
  } else if (NumericPortOutOfRange(port)) {
    return WSATYPE_NOT_FOUND;
  } else if (const auto plain = PlainPortNumber(port, query.ai_protocol, query.ai_socktype);
             plain && query.ai_family == AF_INET && IsIPv4Literal(ip)) {
    // Figures alone need no resolver, whose answer would be the same
    // address and port: its look-up reaches kilobytes deep into the stack
    // on every connect, and on thousands of workers those pages are tens
    // of megabytes that stay.
    const TIPv4Bytes bytes = IPv4TextToBytes(ip);
    sin.In4.sin_family = AF_INET;
    sin.In4.sin_port = htons(*plain);
    std::memcpy(&sin.In4.sin_addr, bytes.data(), bytes.size());
    return 0;
  } else {
    bool wildcard = false;
    const int fixedFamily = FixedAddressFamily(ip, wildcard);
    // Without a node the resolver answers with the wildcard or loopback
    // address of the hinted family, which is the text's own address only
    // when the families agree; "::1" asked as IPv4 must not become
    // 127.0.0.1, so the other cases go to the resolver as text.
    if (fixedFamily != AF_UNSPEC && fixedFamily == query.ai_family) {
      if (wildcard) query.ai_flags |= AI_PASSIVE;
      r = Query(nullptr, port.c_str(), query, list);
    } else {
      r = Query(ip.c_str(), port.c_str(), query, list);
    }
  }
  if (r != 0) return TranslateResolverError(r);
  if (list) CopyAnswer(*list, sin);
  return 0;
}

int SockAddrLength(const TVarSin& sin) {
  switch (sin.AddressFamily()) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

std::string SockAddrToIP(const TVarSin& sin) {
  // Written here: the system's numeric form goes through a formatted print
  // kilobytes deep into the stack, on every connect, and on thousands of
  // workers those pages are tens of megabytes that stay. For the same
  // reason the other families' buffers are on the heap, not in this frame.
  if (sin.AddressFamily() == AF_INET) {
    TIPv4Bytes bytes{};
    std::memcpy(bytes.data(), &sin.In4.sin_addr, bytes.size());
    return IPv4BytesToText(bytes);
  }
  std::string host(kHostBufferSize, '\0');
  std::string service(kServiceBufferSize, '\0');
  const int r =
      getnameinfo(sin.SockAddr(), static_cast<socklen_t>(SockAddrLength(sin)), host.data(),
                  static_cast<socklen_t>(host.size()), service.data(),
                  static_cast<socklen_t>(service.size()), NI_NUMERICHOST | NI_NUMERICSERV);
  if (r != 0) return std::string();
  host.resize(std::strlen(host.c_str()));
  return host;
}

int SockAddrToPort(const TVarSin& sin) { return ntohs(sin.In4.sin_port); }

std::vector<std::string> ResolveNameToIP(const std::string& name, int family, int sockProtocol,
                                         int sockType) {
  std::vector<std::string> list;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = sockType;
  hints.ai_protocol = sockProtocol;
  AddrInfoList answers;
  if (Query(ResolverHostText(name).c_str(), nullptr, hints, answers) == 0) {
    for (const addrinfo* answer = answers.get(); answer != nullptr; answer = answer->ai_next) {
      if (family == AF_INET6 && answer->ai_family == AF_INET) continue;
      if (family == AF_INET && answer->ai_family == AF_INET6) continue;
      char host[kHostBufferSize] = {};
      char service[kServiceBufferSize] = {};
      if (getnameinfo(answer->ai_addr, answer->ai_addrlen, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        list.emplace_back(host);
      }
    }
  }
  if (list.empty()) list.emplace_back("0.0.0.0");
  return list;
}

std::string ResolveName(const std::string& name, int family, int sockProtocol, int sockType) {
  return ResolveNameToIP(name, family, sockProtocol, sockType).front();
}

std::uint16_t ResolvePort(const std::string& port, int /*family*/, int sockProtocol, int sockType) {
  if (const auto plain = PlainPortNumber(port, sockProtocol, sockType)) return *plain;
  if (NumericPortOutOfRange(port)) return 0;
  AddrInfoList answers;
  if (QueryPort(port, sockProtocol, sockType, answers) != 0) return 0;
  for (const addrinfo* answer = answers.get(); answer != nullptr; answer = answer->ai_next) {
    if (answer->ai_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_port);
    }
    if (answer->ai_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6*>(answer->ai_addr)->sin6_port);
    }
  }
  return 0;
}

int CheckPortText(const std::string& port, int sockProtocol, int sockType) {
  if (PlainPortNumber(port, sockProtocol, sockType)) return 0;
  if (NumericPortOutOfRange(port)) return WSATYPE_NOT_FOUND;
  AddrInfoList answers;
  const int r = QueryPort(port, sockProtocol, sockType, answers);
  return r == 0 ? 0 : TranslateResolverError(r);
}

std::string ResolveIPToName(const std::string& ip, int family, int sockProtocol, int sockType) {
  std::string result = ResolveName(ip, family, sockProtocol, sockType);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  AddrInfoList answers;
  if (Query(result.c_str(), nullptr, hints, answers) == 0 && answers) {
    char host[kHostBufferSize] = {};
    char service[kServiceBufferSize] = {};
    if (getnameinfo(answers->ai_addr, answers->ai_addrlen, host, sizeof host, service,
                    sizeof service, NI_NUMERICSERV) == 0) {
      result = host;
    }
  }
  return result;
}

std::string LocalName() {
  char buffer[kLocalNameBufferSize] = {};
  // One byte stays back so the text always ends in a zero byte, even when
  // the system cuts a long name without one.
  if (gethostname(buffer, sizeof buffer - 1) != 0) buffer[0] = '\0';
  std::string name(buffer);
  return name.empty() ? std::string("127.0.0.1") : name;
}
