/*
 * Turns the errno values and getaddrinfo failures of the C library into Windows Sockets numbers,
 * and those numbers into text or an exception. TranslateErrno searches one constant table;
 * TranslateResolverError switches over the EAI codes and falls back on TranslateErrno when the
 * resolver says the real cause is in errno. Texts come from a second table, keyed by the
 * translated number, so a raw errno has to be translated before its text is looked up. The tables
 * never change; the only outside state read is the calling thread's errno, which the next library
 * call may overwrite.
 */
#include "net/socket/sockerrors.h"

#include <netdb.h>

#include <cerrno>

namespace {

// One row of the text table; Code is a Windows Sockets number, not an errno value.
struct ErrorText {
  int Code;
  const char* Text;
};

// Searched from the top, so a code should have one row only. The row for 0 keeps success from
// getting the fallback text. A number without a row, such as WSATYPE_NOT_FOUND, still gets a text,
// built from the number itself.
constexpr ErrorText kErrorTexts[] = {
    {0, ""},
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file number"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on nonsocket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for Socket"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket not supported"},
    {WSAEOPNOTSUPP, "Operation not supported on Socket"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Can't assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No Buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Can't send after Socket shutdown"},
    {WSAETOOMANYREFS, "Too many references:can't splice"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAELOOP, "Too many levels of symbolic links"},
    {WSAENAMETOOLONG, "File name is too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENOTEMPTY, "Directory is not empty"},
    {WSAEPROCLIM, "Too many processes"},
    {WSAEUSERS, "Too many users"},
    {WSAEDQUOT, "Disk quota exceeded"},
    {WSAESTALE, "Stale NFS file handle"},
    {WSAEREMOTE, "Too many levels of remote in path"},
    {WSASYSNOTREADY, "Network subsystem is unusable"},
    {WSAVERNOTSUPPORTED, "Winsock DLL cannot support this application"},
    {WSANOTINITIALISED, "Winsock not initialized"},
    {WSAEDISCON, "Disconnect"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Non authoritative - host not found"},
    {WSANO_RECOVERY, "Non recoverable error"},
    {WSANO_DATA, "Valid name, no data record of requested type"},
};

// Several Native values may share one Wsa number, as EMFILE and ENFILE do, so the mapping cannot
// be reversed.
struct CodePair {
  int Native;
  int Wsa;
};

// Linux numbers its errno values differently from 4.3BSD, so each one is
// named rather than offset by 10000.
constexpr CodePair kErrnoMap[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    // A connect refused by a local packet filter reports EPERM here.
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // Writing to a connection the peer has closed: the Windows socket
    // library reports that as a reset, and so do we.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

}  // namespace

int TranslateErrno(int errnoValue) {
  if (errnoValue == 0) return 0;
  // EWOULDBLOCK equals EAGAIN on Linux; keep it covered where it does not.
  if (errnoValue == EWOULDBLOCK) return WSAEWOULDBLOCK;
  for (const CodePair& pair : kErrnoMap) {
    if (pair.Native == errnoValue) return pair.Wsa;
  }
  // An errno without a row passes through unchanged rather than becoming 0, so a failure never
  // reads as success. The caller then holds a native number, for which SocketErrorText gives its
  // fallback text.
  return errnoValue;
}

// Takes the return value of a resolver call, not errno. For EAI_SYSTEM it must run before anything
// else can change errno.
int TranslateResolverError(int eaiCode) {
  switch (eaiCode) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    // The name exists but has no address of the family asked for.
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
#endif
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    // No such service for this socket type: the Windows resolver's
    // WSATYPE_NOT_FOUND.
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_MEMORY:
      return WSAENOBUFS;
    // The resolver's complaint about a buffer that is too small; Windows Sockets uses its bad
    // address number for that too.
    case EAI_OVERFLOW:
      return WSAEFAULT;
    case EAI_SYSTEM: {
      const int code = TranslateErrno(errno);
      // With errno at 0 the translation would be 0, which callers take for success, so a general
      // failure stands in.
      return code != 0 ? code : WSANO_RECOVERY;
    }
    default:
      // Unlike an unmapped errno, an unknown resolver code is not passed on: EAI numbers are a
      // separate series and would be mistaken for something else.
      return WSANO_RECOVERY;
  }
}

// Meaningful only straight after a failed call, since successful calls need not reset errno.
int LastSocketError() { return TranslateErrno(errno); }

std::string SocketErrorText(int code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.Code == code) return entry.Text;
  }
  return "Other Winsock error (" + std::to_string(code) + ")";
}

// The message becomes what(), while the code and the bare error text are kept apart from it.
ESocketError::ESocketError(const std::string& message, int errorCode, std::string errorMessage)
    : std::runtime_error(message), FErrorCode(errorCode), FErrorMessage(std::move(errorMessage)) {}

// Builds the exception but leaves throwing to the caller. The description is used as given, not
// looked up: code 10061 with "Connection refused" makes what() read "TCP/IP Socket error 10061:
// Connection refused".
ESocketError ESocketError::FromCode(int code, const std::string& desc) {
  return ESocketError("TCP/IP Socket error " + std::to_string(code) + ": " + desc, code, desc);
}
