#pragma once
// What every socket of the process shares: the binding of the system's
// socket library, the one routine that turns an address text and a port
// text into a socket address, and the name and port lookups.
//
// Errors come back as Windows Sockets numbers (net/socket/sockerrors.h).
// The socket functions are those of the C library, called directly; the
// start-up and shut-down steps keep their order and their failure message.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The socket address record: IPv4 or IPv6 in the system's own layout, the
// views sharing the same 28 bytes.
//
//   offset  0      2      4               8                     24      28
//   IPv4   |family|port  |sin_addr       |sin_zero (8)         |
//   IPv6   |family|port  |sin6_flowinfo  |sin6_addr (16)                |scope_id|
//
// The port is in network byte order in both views. A default-constructed
// record is all zero bytes.
union TVarSin {
  std::uint8_t Bytes[28] = {};
  sockaddr Addr;     // what connect/bind/getsockname take
  sockaddr_in In4;   // sin_family, sin_port, sin_addr, sin_zero
  sockaddr_in6 In6;  // sin6_family, sin6_port, sin6_flowinfo, sin6_addr, sin6_scope_id

  int AddressFamily() const noexcept { return Addr.sa_family; }
  sockaddr* SockAddr() noexcept { return &Addr; }
  const sockaddr* SockAddr() const noexcept { return &Addr; }
};
static_assert(sizeof(TVarSin) == 28, "TVarSin must keep the 28-byte layout");

// The start-up record a socket's WSAData property hands out. On this
// platform the library needs no start-up call; the record is filled with
// fixed values describing the C library's sockets.
struct TWSAData {
  std::uint16_t wVersion = 0;
  std::uint16_t wHighVersion = 0;
  std::array<char, 257> szDescription{};
  std::array<char, 129> szSystemStatus{};
  std::uint16_t iMaxSockets = 0;
  std::uint16_t iMaxUdpDg = 0;
  void* lpVendorInfo = nullptr;
};

inline constexpr const char* kSocketLibraryName = "ws2_32.dll";
inline constexpr const char* kSocketLoadErrorText = "Error loading Socket interface (ws2_32.dll)!";
// Version 2.2: major in the low byte, minor in the high byte.
inline constexpr std::uint16_t kSocketVersion = 0x0202;

// The one process-wide lock of the socket layer: held while the library is
// bound or released, and around any resolver call whose result lives in
// storage the system shares between threads. getaddrinfo and getnameinfo
// run without it.
std::mutex& ResolverLock();

// Binds the socket functions. An empty name, or kSocketLibraryName, means the
// C library's own sockets, which are always there. Any other name is loaded
// as a shared library; false when it does not load. Counts its users.
bool LoadSocketLibrary(const std::string& libraryName = "");
// Drops one user (never below 0); releases a loaded library with the last.
// Always true.
bool UnloadSocketLibrary();
// Number of LoadSocketLibrary calls not yet undone.
int SocketLibraryUsers();

// Process start-up: bind the library and start it. Also makes a write to a
// connection the peer has closed fail with an error instead of killing the
// process (SIGPIPE is ignored): a peer that hangs up must never end a run.
// Throws ESocketError(kSocketLoadErrorText, 0, kSocketLoadErrorText) when
// the library cannot be bound.
void SocketStartup(const std::string& libraryName = kSocketLibraryName);
// Process end: stop the library and drop the binding.
void SocketCleanup();
// A copy of the start-up record.
TWSAData SocketStartupRecord();

// Start-up and clean-up for the life of one scope (the program's main).
class TSocketLibraryScope {
 public:
  explicit TSocketLibraryScope(const std::string& libraryName = kSocketLibraryName) {
    SocketStartup(libraryName);
  }
  ~TSocketLibraryScope() { SocketCleanup(); }
  TSocketLibraryScope(const TSocketLibraryScope&) = delete;
  TSocketLibraryScope& operator=(const TSocketLibraryScope&) = delete;
};

// True when the system resolver (getaddrinfo/getnameinfo) serves `family`;
// always true here.
bool UsesAddrInfo(int family);

// Makes `sin` from an address text and a port text (number or service
// name). An IPv4 literal is read as the IP text functions read it: every
// dotted part decimal, leading zeros and blanks around the parts allowed. `family` is AF_INET,
// AF_INET6 or AF_UNSPEC; with AF_UNSPEC the family named by `preferIP4` is asked first and the
// other only when that fails. Returns 0 or the resolver's error as a Windows Sockets number (11001
// for an unknown host, 10109 for an unknown service or a port number outside 0..65535); `sin` is
// all zero on failure.
int FillSockAddr(TVarSin& sin, const std::string& ip, const std::string& port, int family,
                 int sockProtocol, int sockType, bool preferIP4);

// One resolver query with the given hints; the first answer lands in
// `sin`. When the hinted family is their own, "0.0.0.0"/"::0" give the
// wildcard and "127.0.0.1"/"::1" the loopback address without a lookup;
// asked in the other family they fail like any literal of it. Returns 0 or
// a Windows Sockets number.
int LookupAddr(const std::string& ip, const std::string& port, const addrinfo& hints, TVarSin& sin);

// 16 for AF_INET, 28 for AF_INET6, 0 for anything else.
int SockAddrLength(const TVarSin& sin);
// Numeric text of the address ("1.2.3.4", "2001:db8::1"); empty on failure.
std::string SockAddrToIP(const TVarSin& sin);
// The port in host byte order.
int SockAddrToPort(const TVarSin& sin);

// Every address of `name` as numeric text, in the resolver's order. With
// `family` AF_INET or AF_INET6 only that family is listed. Never empty: a
// name that does not resolve gives {"0.0.0.0"}.
std::vector<std::string> ResolveNameToIP(const std::string& name, int family, int sockProtocol,
                                         int sockType);
// The first address of `name`; "0.0.0.0" when it does not resolve.
std::string ResolveName(const std::string& name, int family, int sockProtocol, int sockType);
// The port of a number or a service name ("http" -> 80); 0 when unknown or
// outside 0..65535.
std::uint16_t ResolvePort(const std::string& port, int family, int sockProtocol, int sockType);
// 0 when `port` names a port (a number in 0..65535 or a service name the
// system knows), else the refusal a connect to it gets: 10109. For the roads
// that hand the port to a proxy instead of the resolver, so that they refuse
// what a direct connect refuses.
int CheckPortText(const std::string& port, int sockProtocol, int sockType);
// The host name of an address; the (resolved) input when none is found.
std::string ResolveIPToName(const std::string& ip, int family, int sockProtocol, int sockType);
// This machine's name; "127.0.0.1" when it has none.
std::string LocalName();
