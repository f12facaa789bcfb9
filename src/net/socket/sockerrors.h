#pragma once
// Socket error numbers and their texts.
//
// Every failure of the socket layer is stored and reported as a Windows
// Sockets error number, whatever the platform: callers compare LastError
// against these numbers, and the texts below are what LastErrorDesc shows.
// 10004..10071 are 10000 plus the 4.3BSD errno of the same meaning,
// 10091..10101 conditions of the socket library itself, 11001..11004 the
// name-resolution failures.

#include <stdexcept>
#include <string>
#include <utility>

inline constexpr int WSABASEERR = 10000;

inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;

inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAEDISCON = 10101;
// No such service for the socket type (outside the text table).
inline constexpr int WSATYPE_NOT_FOUND = 10109;

inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// A native errno value as a Windows Sockets number. 0 stays 0; a value with
// no counterpart is passed through unchanged (it stays non-zero, so a
// failure never turns into success, and its text is the "Other" fallback).
int TranslateErrno(int errnoValue);

// A getaddrinfo/getnameinfo EAI_* result as a Windows Sockets number
// (EAI_NONAME -> 11001, EAI_AGAIN -> 11002, ...). 0 stays 0; EAI_SYSTEM
// takes the thread's errno. A code with no counterpart gives 11003.
int TranslateResolverError(int eaiCode);

// The calling thread's last socket error (errno), translated: what a socket
// reads right after a failed call.
int LastSocketError();

// The text of an error number; "" for 0, and "Other Winsock error (N)" for
// a number outside the table.
std::string SocketErrorText(int code);

// The socket exception. The message carries the whole formatted text;
// ErrorCode and ErrorMessage keep its parts apart for the catcher.
class ESocketError : public std::runtime_error {
 public:
  ESocketError(const std::string& message, int errorCode, std::string errorMessage);

  // "TCP/IP Socket error <code>: <desc>", ErrorCode code, ErrorMessage desc.
  static ESocketError FromCode(int code, const std::string& desc);

  int ErrorCode() const noexcept { return FErrorCode; }
  void SetErrorCode(int value) noexcept { FErrorCode = value; }
  const std::string& ErrorMessage() const noexcept { return FErrorMessage; }
  void SetErrorMessage(std::string value) { FErrorMessage = std::move(value); }

 private:
  int FErrorCode;
  std::string FErrorMessage;
};
