/*
 * Checks how failures become Windows socket error numbers and how those numbers become text. One
 * translator takes errno values and another takes getaddrinfo() codes; SocketErrorText then words
 * the resulting number, and ESocketError carries number and wording to whoever catches it. A real
 * refused connect runs the path from the failed call through LastSocketError to the text. errno is
 * shared by the calls of a thread, so the tests set it just before use or read it before another
 * call can change it.
 */
#include "net/socket/sockerrors.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/rowname.h"

namespace {

using zentrelix::test::RowName;

// Code is a Windows number, not an errno value; the NativeErrno row shows what happens when the
// two are mixed up.
struct TextCase {
  const char* Name;
  int Code;
  const char* Text;
};

class SocketErrorTextTest : public ::testing::TestWithParam<TextCase> {};

// A number with no entry gets "Other Winsock error (n)", whether it lies past a block (10072),
// inside one (10005) or below zero. ECONNREFUSED given untranslated is 111 on Linux and gets the
// fallback as well, while its translation, 10061, reads "Connection refused". Callers must
// therefore translate first. 0 gives an empty text.
TEST_P(SocketErrorTextTest, GivesTheTableText) {
  const TextCase& c = GetParam();
  EXPECT_EQ(SocketErrorText(c.Code), c.Text) << c.Code;
}

// The ends of each numbered block, and the texts other parts of the program
// show for their own failures.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketErrorTextTest,
    ::testing::Values(TextCase{"Success", 0, ""},
                      TextCase{"FirstBsdNumber", 10004, "Interrupted system call"},
                      TextCase{"WouldBlock", 10035, "Operation would block"},
                      TextCase{"InProgress", 10036, "Operation now in progress"},
                      TextCase{"Aborted", 10053, "Software caused connection abort"},
                      TextCase{"Reset", 10054, "Connection reset by peer"},
                      TextCase{"NoBuffers", 10055, "No Buffer space available"},
                      TextCase{"TooManyRefs", 10059, "Too many references:can't splice"},
                      TextCase{"TimedOut", 10060, "Connection timed out"},
                      TextCase{"Refused", 10061, "Connection refused"},
                      TextCase{"LastBsdNumber", 10071, "Too many levels of remote in path"},
                      TextCase{"SubsystemUnusable", 10091, "Network subsystem is unusable"},
                      TextCase{"NotInitialised", 10093, "Winsock not initialized"},
                      TextCase{"Disconnect", 10101, "Disconnect"},
                      TextCase{"HostNotFound", 11001, "Host not found"},
                      TextCase{"TryAgain", 11002, "Non authoritative - host not found"},
                      TextCase{"NonRecoverable", 11003, "Non recoverable error"},
                      TextCase{"NoData", 11004, "Valid name, no data record of requested type"},
                      TextCase{"GapAfterBsdBlock", 10072, "Other Winsock error (10072)"},
                      TextCase{"GapInBsdBlock", 10005, "Other Winsock error (10005)"},
                      TextCase{"TypeNotFound", 10109, "Other Winsock error (10109)"},
                      TextCase{"MinusOne", -1, "Other Winsock error (-1)"},
                      TextCase{"NativeErrno", ECONNREFUSED, "Other Winsock error (111)"}),
    RowName<TextCase>);

TEST(SocketErrorText, EveryNamedNumberHasItsOwnText) {
  // WSATYPE_NOT_FOUND is not in the list, because 10109 has just the fallback text, as the table
  // above shows.
  const int named[] = {
      WSAEINTR,           WSAEBADF,        WSAEACCES,         WSAEFAULT,       WSAEINVAL,
      WSAEMFILE,          WSAEWOULDBLOCK,  WSAEINPROGRESS,    WSAEALREADY,     WSAENOTSOCK,
      WSAEDESTADDRREQ,    WSAEMSGSIZE,     WSAEPROTOTYPE,     WSAENOPROTOOPT,  WSAEPROTONOSUPPORT,
      WSAESOCKTNOSUPPORT, WSAEOPNOTSUPP,   WSAEPFNOSUPPORT,   WSAEAFNOSUPPORT, WSAEADDRINUSE,
      WSAEADDRNOTAVAIL,   WSAENETDOWN,     WSAENETUNREACH,    WSAENETRESET,    WSAECONNABORTED,
      WSAECONNRESET,      WSAENOBUFS,      WSAEISCONN,        WSAENOTCONN,     WSAESHUTDOWN,
      WSAETOOMANYREFS,    WSAETIMEDOUT,    WSAECONNREFUSED,   WSAELOOP,        WSAENAMETOOLONG,
      WSAEHOSTDOWN,       WSAEHOSTUNREACH, WSAENOTEMPTY,      WSAEPROCLIM,     WSAEUSERS,
      WSAEDQUOT,          WSAESTALE,       WSAEREMOTE,        WSASYSNOTREADY,  WSAVERNOTSUPPORTED,
      WSANOTINITIALISED,  WSAEDISCON,      WSAHOST_NOT_FOUND, WSATRY_AGAIN,    WSANO_RECOVERY,
      WSANO_DATA};
  for (int code : named) {
    const std::string text = SocketErrorText(code);
    EXPECT_FALSE(text.empty()) << code;
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // asks whether the text begins with the fallback wording.
    EXPECT_EQ(text.rfind("Other Winsock error", 0), std::string::npos) << code << ": " << text;
  }
}

// Shared by both translators: Native is an errno value in the first table and a getaddrinfo() code
// in the second. In both, 0 stays 0.
struct TranslateCase {
  const char* Name;
  int Native;
  int Expected;
};

class TranslateErrnoTest : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateErrnoTest, Maps) {
  const TranslateCase& c = GetParam();
  EXPECT_EQ(TranslateErrno(c.Native), c.Expected);
}

// Several errno values can share one number: EMFILE and ENFILE both become WSAEMFILE, and EPIPE
// joins ECONNRESET, so the translation can't be undone. EAGAIN and EWOULDBLOCK are the same value
// on Linux, which a switch with a case for each would not compile. An errno with no counterpart,
// such as ENOENT, comes back unchanged, so a result is not sure to be a Windows number.
INSTANTIATE_TEST_SUITE_P(
    Table, TranslateErrnoTest,
    ::testing::Values(TranslateCase{"Success", 0, 0},
                      TranslateCase{"Refused", ECONNREFUSED, WSAECONNREFUSED},
                      TranslateCase{"TimedOut", ETIMEDOUT, WSAETIMEDOUT},
                      TranslateCase{"Reset", ECONNRESET, WSAECONNRESET},
                      TranslateCase{"Aborted", ECONNABORTED, WSAECONNABORTED},
                      TranslateCase{"WouldBlock", EWOULDBLOCK, WSAEWOULDBLOCK},
                      TranslateCase{"Again", EAGAIN, WSAEWOULDBLOCK},
                      TranslateCase{"InProgress", EINPROGRESS, WSAEINPROGRESS},
                      TranslateCase{"Interrupted", EINTR, WSAEINTR},
                      TranslateCase{"BadDescriptor", EBADF, WSAEBADF},
                      TranslateCase{"NotASocket", ENOTSOCK, WSAENOTSOCK},
                      TranslateCase{"AddressInUse", EADDRINUSE, WSAEADDRINUSE},
                      TranslateCase{"AddressNotAvailable", EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
                      TranslateCase{"FamilyNotSupported", EAFNOSUPPORT, WSAEAFNOSUPPORT},
                      TranslateCase{"NetUnreachable", ENETUNREACH, WSAENETUNREACH},
                      TranslateCase{"HostUnreachable", EHOSTUNREACH, WSAEHOSTUNREACH},
                      TranslateCase{"NotConnected", ENOTCONN, WSAENOTCONN},
                      TranslateCase{"AlreadyConnected", EISCONN, WSAEISCONN},
                      TranslateCase{"BrokenPipeIsAReset", EPIPE, WSAECONNRESET},
                      TranslateCase{"FilteredConnect", EPERM, WSAEACCES},
                      TranslateCase{"NoMemory", ENOMEM, WSAENOBUFS},
                      TranslateCase{"ProcessOutOfFiles", EMFILE, WSAEMFILE},
                      TranslateCase{"SystemOutOfFiles", ENFILE, WSAEMFILE},
                      TranslateCase{"NoCounterpartPassesThrough", ENOENT, ENOENT}),
    RowName<TranslateCase>);

class TranslateResolverErrorTest : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateResolverErrorTest, Maps) {
  const TranslateCase& c = GetParam();
  EXPECT_EQ(TranslateResolverError(c.Native), c.Expected);
}

// Unlike an unmapped errno, an unknown resolver code does not pass through: -12345 becomes
// WSANO_RECOVERY. Two codes meaning that the name has no address of the wanted kind, EAI_NODATA
// and EAI_ADDRFAMILY, share WSANO_DATA; both are GNU extensions that <netdb.h> declares under
// _GNU_SOURCE.
INSTANTIATE_TEST_SUITE_P(
    Table, TranslateResolverErrorTest,
    ::testing::Values(TranslateCase{"Success", 0, 0},
                      TranslateCase{"NoName", EAI_NONAME, WSAHOST_NOT_FOUND},
                      TranslateCase{"Again", EAI_AGAIN, WSATRY_AGAIN},
                      TranslateCase{"Fail", EAI_FAIL, WSANO_RECOVERY},
                      TranslateCase{"NoData", EAI_NODATA, WSANO_DATA},
                      TranslateCase{"AddressFamily", EAI_ADDRFAMILY, WSANO_DATA},
                      TranslateCase{"Family", EAI_FAMILY, WSAEAFNOSUPPORT},
                      TranslateCase{"SocketType", EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
                      TranslateCase{"Service", EAI_SERVICE, WSATYPE_NOT_FOUND},
                      TranslateCase{"BadFlags", EAI_BADFLAGS, WSAEINVAL},
                      TranslateCase{"Memory", EAI_MEMORY, WSAENOBUFS},
                      TranslateCase{"Unknown", -12345, WSANO_RECOVERY}),
    RowName<TranslateCase>);

// EAI_SYSTEM says just that the cause is in errno, so callers must translate it before another
// call overwrites that value.
TEST(TranslateResolverError, SystemErrorTakesTheThreadsErrno) {
  errno = ECONNREFUSED;
  EXPECT_EQ(TranslateResolverError(EAI_SYSTEM), WSAECONNREFUSED);
  // A system error that left no errno behind is still a failure.
  errno = 0;
  // TranslateErrno maps 0 to 0, which a caller would take for success, so this case needs an
  // answer of its own.
  EXPECT_EQ(TranslateResolverError(EAI_SYSTEM), WSANO_RECOVERY);
}

// A real refused connect on loopback: a port that was just bound and never
// listened on has nobody behind it.
TEST(LastSocketError, ReadsTheFailedCallsErrorAsAWindowsNumber) {
  // Stays open until after the connect attempt: it holds the port, so no other program can start
  // listening there in the meantime.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  // Replaces the zero port in addr with the one the system picked; the client below connects to
  // that same record.
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length), 0);

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  const int r = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Read before the two close() calls, either of which could change errno.
  const int code = LastSocketError();
  ::close(client);
  ::close(probe);

  // Asserted after both sockets are closed, since a failed ASSERT leaves the test at once and
  // would leak them.
  ASSERT_EQ(r, -1);
  EXPECT_EQ(code, WSAECONNREFUSED);
  EXPECT_EQ(SocketErrorText(code), "Connection refused");
}

TEST(LastSocketError, IsZeroWhenNothingFailed) {
  // Successful calls don't reset errno, so a value left by an earlier test would otherwise be
  // reported here.
  errno = 0;
  EXPECT_EQ(LastSocketError(), 0);
}

// FromCode builds what() from a fixed prefix, the number and the text, while ErrorMessage() keeps
// the bare text. Code that shows both would repeat the wording.
TEST(ESocketError, FromCodeFormatsTheMessageAndKeepsTheParts) {
  const ESocketError error = ESocketError::FromCode(10060, "Connection timed out");
  EXPECT_STREQ(error.what(), "TCP/IP Socket error 10060: Connection timed out");
  EXPECT_EQ(error.ErrorCode(), 10060);
  EXPECT_EQ(error.ErrorMessage(), "Connection timed out");
}

TEST(ESocketError, IsCaughtAsAStandardErrorWithItsFields) {
  try {
    // This constructor takes the what() text, the number and the message separately and adds no
    // prefix, so what() and ErrorMessage() can be equal here, unlike with FromCode.
    throw ESocketError("Error loading Socket interface (ws2_32.dll)!", 0,
                       "Error loading Socket interface (ws2_32.dll)!");
  } catch (const std::runtime_error& caught) {
    EXPECT_STREQ(caught.what(), "Error loading Socket interface (ws2_32.dll)!");
    // Catching by reference keeps the whole object, so the cast back finds the derived type;
    // catching by value would slice off the number and message.
    const auto* socketError = dynamic_cast<const ESocketError*>(&caught);
    ASSERT_NE(socketError, nullptr);
    EXPECT_EQ(socketError->ErrorCode(), 0);
    EXPECT_EQ(socketError->ErrorMessage(), caught.what());
  }
}

// The setters change the fields alone: afterwards ErrorCode() gives 10061 while what() still
// speaks of 10054. A handler that rewrites the fields and lets the exception travel on must not
// count on what() to show the new values.
TEST(ESocketError, FieldsCanBeRewritten) {
  ESocketError error = ESocketError::FromCode(10054, "Connection reset by peer");
  error.SetErrorCode(10061);
  error.SetErrorMessage("Connection refused");
  EXPECT_EQ(error.ErrorCode(), 10061);
  EXPECT_EQ(error.ErrorMessage(), "Connection refused");
  // The message was fixed when the exception was made.
  EXPECT_STREQ(error.what(), "TCP/IP Socket error 10054: Connection reset by peer");
}

}  // namespace
