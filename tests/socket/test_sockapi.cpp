/*
 * Checks address filling, port and name lookup, and the counted socket library binding against the
 * system's own resolver and real loopback sockets. Most of the checks are tables: a row goes
 * through a parameterised test that makes the lookup and compares what comes back, be it an
 * address, a port or an error number. The address tests let the code under test write a TVarSin,
 * then read it back as text, port and length or hand it to connect(). The library tests share one
 * process-wide user count, so their fixture demands zero before a test starts and unwinds what is
 * left after it.
 */
#include "net/socket/sockapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "common/iptext.h"
#include "net/socket/sockerrors.h"
#include "support/rowname.h"

// Every name given to the resolver here is a literal, "localhost" (which
// the hosts file answers) or one under the reserved .invalid domain.

namespace {

using zentrelix::test::RowName;

// Looks at the raw byte view rather than at family and port, so stale content left in the address
// part is caught too.
bool IsAllZero(const TVarSin& sin) {
  return std::all_of(std::begin(sin.Bytes), std::end(sin.Bytes),
                     [](std::uint8_t b) { return b == 0; });
}

// Pins protocol and socket type to a TCP stream, so a table row varies just the host, port, family
// and preference. The result is 0 on success and a WSA error number otherwise.
int Fill(TVarSin& sin, const std::string& ip, const std::string& port, int family,
         bool preferIP4 = true) {
  return FillSockAddr(sin, ip, port, family, IPPROTO_TCP, SOCK_STREAM, preferIP4);
}

// A listening loopback socket on a port the system picked.
class Listener {
 public:
  // A constructor has no result to return, so a failed step leaves early with FPort still 0; tests
  // look at Port() before they use the listener. A handle opened before the failure stays in
  // FHandle and is closed by the destructor.
  explicit Listener(int family) : FFamily(family) {
    FHandle = ::socket(family, SOCK_STREAM, 0);
    if (FHandle < 0) return;
    // Starts as zero bytes, so the port handed to bind() is 0, which asks the system for a free
    // one. Setting a fixed port here would make the tests collide with whatever else uses it.
    TVarSin sin;
    socklen_t length;
    if (family == AF_INET) {
      sin.In4.sin_family = AF_INET;
      sin.In4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      sin.In6.sin6_family = AF_INET6;
      sin.In6.sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    // Nothing ever calls accept(): the system completes the handshake for connections waiting in
    // the backlog, so a blocking connect() succeeds while this object sits idle.
    if (::bind(FHandle, sin.SockAddr(), length) != 0 || ::listen(FHandle, 4) != 0) return;
    // getsockname() reads this as the room available and writes back the size used, so it is
    // raised to the whole record, which holds either family.
    length = sizeof sin;
    if (::getsockname(FHandle, sin.SockAddr(), &length) != 0) return;
    // Reading through the IPv4 view is right for IPv6 as well, because the port lies at the same
    // offset in both; PortSitsAtTheSameOffsetInBothViews checks this.
    FPort = ntohs(sin.In4.sin_port);
  }
  ~Listener() {
    if (FHandle >= 0) ::close(FHandle);
  }
  // A copy would own the same descriptor, and the second destructor would close a number that may
  // by then belong to another socket.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return FPort; }

 private:
  int FFamily;
  // -1 until socket() succeeds; the destructor closes nothing while it is negative.
  int FHandle = -1;
  // In host byte order. 0 means the listener did not come up, since a bound socket gets a nonzero
  // port from the system.
  int FPort = 0;
};

// connect() result for a record made by FillSockAddr, given the length the
// record reports for itself.
int ConnectTo(const TVarSin& sin) {
  // The socket takes its family from the record, so a wrong family shows up as a failed
  // connection. -1 covers a failed socket() as well as a failed connect().
  const int client = ::socket(sin.AddressFamily(), SOCK_STREAM, 0);
  if (client < 0) return -1;
  const int r = ::connect(client, sin.SockAddr(), static_cast<socklen_t>(SockAddrLength(sin)));
  ::close(client);
  return r;
}

// A zeroed record has family AF_UNSPEC, which the readers must accept: length 0, empty text and
// port 0 instead of a guess at IPv4.
TEST(TVarSin, StartsAsZeroBytesWithNoLength) {
  TVarSin sin;
  EXPECT_TRUE(IsAllZero(sin));
  EXPECT_EQ(SockAddrLength(sin), 0);
  EXPECT_EQ(SockAddrToIP(sin), "");
  EXPECT_EQ(SockAddrToPort(sin), 0);
}

// Writes the port through the IPv6 view and reads it through the IPv4 one. Code that takes the
// port from In4 whatever the family, such as the Listener above, depends on this overlap.
TEST(TVarSin, PortSitsAtTheSameOffsetInBothViews) {
  TVarSin sin;
  sin.In6.sin6_family = AF_INET6;
  sin.In6.sin6_port = htons(4321);
  EXPECT_EQ(sin.In4.sin_port, sin.In6.sin6_port);
  EXPECT_EQ(SockAddrToPort(sin), 4321);
  // sockaddr_in6 takes 2 bytes of family, 2 of port, 4 of flow information, 16 of address and 4 of
  // scope, 28 in total.
  EXPECT_EQ(SockAddrLength(sin), 28);
  // Changing the family alone must change the length, from 28 to the 16 of sockaddr_in, even
  // though the rest of the record was written as IPv6.
  sin.In4.sin_family = AF_INET;
  EXPECT_EQ(SockAddrLength(sin), 16);
}

// Rows are filled by position, so the field order is part of every row in the table below; moving
// a field means editing them all.
struct FillCase {
  const char* Name;
  const char* Ip;
  const char* Port;
  int Family;
  // Which family is asked first when Family is AF_UNSPEC.
  bool PreferIP4;
  int ExpectedFamily;
  const char* ExpectedIp;
  int ExpectedPort;
};

class FillSockAddrTest : public ::testing::TestWithParam<FillCase> {};

// The result is asserted rather than expected: after a failure the record is all zero, and the
// later comparisons would just add noise.
TEST_P(FillSockAddrTest, BuildsTheAddress) {
  const FillCase& c = GetParam();
  TVarSin sin;
  ASSERT_EQ(Fill(sin, c.Ip, c.Port, c.Family, c.PreferIP4), 0);
  EXPECT_EQ(sin.AddressFamily(), c.ExpectedFamily);
  EXPECT_EQ(SockAddrToIP(sin), c.ExpectedIp);
  EXPECT_EQ(SockAddrToPort(sin), c.ExpectedPort);
}

// googletest wants the names made by RowName to be unique within the suite and built from letters,
// digits and underscores, which is the form the row names keep.
INSTANTIATE_TEST_SUITE_P(
    Table, FillSockAddrTest,
    ::testing::Values(
        FillCase{"IPv4Literal", "192.0.2.7", "8080", AF_INET, true, AF_INET, "192.0.2.7", 8080},
        FillCase{"IPv4Loopback", "127.0.0.1", "80", AF_INET, true, AF_INET, "127.0.0.1", 80},
        FillCase{"IPv4Wildcard", "0.0.0.0", "0", AF_INET, true, AF_INET, "0.0.0.0", 0},
        // Leading zeros are decimal, as the IP text functions read them (the
        // system resolver alone would read 010 as octal 8).
        FillCase{"IPv4LeadingZerosAreDecimal", "010.001.0.09", "80", AF_INET, true, AF_INET,
                 "10.1.0.9", 80},
        FillCase{"IPv4LeadingZerosAnyFamily", "0192.0168.0.010", "80", AF_UNSPEC, true, AF_INET,
                 "192.168.0.10", 80},
        FillCase{"IPv4BlanksAroundParts", " 192 . 0 . 2 . 7 ", "80", AF_INET, true, AF_INET,
                 "192.0.2.7", 80},
        FillCase{"IPv4LoopbackWithLeadingZeros", "127.000.000.001", "80", AF_INET, true, AF_INET,
                 "127.0.0.1", 80},
        FillCase{"ServiceName", "127.0.0.1", "http", AF_INET, true, AF_INET, "127.0.0.1", 80},
        FillCase{"HighestPort", "127.0.0.1", "65535", AF_INET, true, AF_INET, "127.0.0.1", 65535},
        FillCase{"IPv6Loopback", "::1", "443", AF_INET6, true, AF_INET6, "::1", 443},
        FillCase{"IPv6Wildcard", "::0", "0", AF_INET6, true, AF_INET6, "::", 0},
        FillCase{"IPv6Literal", "2001:db8::5", "1080", AF_INET6, true, AF_INET6, "2001:db8::5",
                 1080},
        FillCase{"LocalhostAsIPv4", "localhost", "80", AF_INET, true, AF_INET, "127.0.0.1", 80},
        // Either family allowed: the preferred one is asked first, and the
        // other answers only when it fails.
        FillCase{"AnyFamilyIPv4First", "localhost", "80", AF_UNSPEC, true, AF_INET, "127.0.0.1",
                 80},
        FillCase{"AnyFamilyIPv6Literal", "2001:db8::5", "80", AF_UNSPEC, true, AF_INET6,
                 "2001:db8::5", 80},
        FillCase{"AnyFamilyIPv4Literal", "192.0.2.7", "80", AF_UNSPEC, false, AF_INET, "192.0.2.7",
                 80},
        // The loopback and wildcard texts keep their own family whichever is
        // asked first; they must not turn into the other family's loopback.
        FillCase{"LoopbackIPv4WithIPv6First", "127.0.0.1", "80", AF_UNSPEC, false, AF_INET,
                 "127.0.0.1", 80},
        FillCase{"LoopbackIPv6WithIPv4First", "::1", "80", AF_UNSPEC, true, AF_INET6, "::1", 80},
        FillCase{"WildcardIPv4WithIPv6First", "0.0.0.0", "0", AF_UNSPEC, false, AF_INET, "0.0.0.0",
                 0},
        FillCase{"WildcardIPv6WithIPv4First", "::0", "0", AF_UNSPEC, true, AF_INET6, "::", 0}),
    RowName<FillCase>);

// Has no preference field, so these rows run with Fill's default of IPv4 first.
struct FailCase {
  const char* Name;
  const char* Ip;
  const char* Port;
  int Family;
  int ExpectedError;
};

class FillSockAddrFailureTest : public ::testing::TestWithParam<FailCase> {};

// The record is dirtied before the call, so the zero check proves that a failure clears it instead
// of leaving the old address in place. A caller that overlooks the error then holds a record of
// length 0, not a usable stale destination.
TEST_P(FillSockAddrFailureTest, ReportsTheResolverErrorAndLeavesZero) {
  const FailCase& c = GetParam();
  TVarSin sin;
  sin.In4.sin_family = AF_INET;  // stale content must not survive
  sin.In4.sin_port = htons(1);
  EXPECT_EQ(Fill(sin, c.Ip, c.Port, c.Family), c.ExpectedError);
  EXPECT_TRUE(IsAllZero(sin));
}

// Three kinds of failure are told apart: a name that does not exist, a literal of the wrong
// family, and port text that is neither a known service nor within 0 to 65535. 65536 is the first
// number refused, and the HugePort text does not fit in 64 bits, so the range check has to hold on
// overflow too.
INSTANTIATE_TEST_SUITE_P(
    Table, FillSockAddrFailureTest,
    ::testing::Values(
        FailCase{"UnknownHost", "no-such-host.invalid", "80", AF_INET, WSAHOST_NOT_FOUND},
        FailCase{"UnknownHostBothFamilies", "no-such-host.invalid", "80", AF_UNSPEC,
                 WSAHOST_NOT_FOUND},
        FailCase{"IPv6LiteralAsIPv4", "::1", "80", AF_INET, WSANO_DATA},
        FailCase{"IPv4LiteralAsIPv6", "127.0.0.1", "80", AF_INET6, WSANO_DATA},
        FailCase{"UnknownService", "127.0.0.1", "no-such-service-zx", AF_INET, WSATYPE_NOT_FOUND},
        // The resolver alone would keep the low 16 bits: 70000 -> 4464.
        FailCase{"PortPastSixteenBits", "127.0.0.1", "70000", AF_INET, WSATYPE_NOT_FOUND},
        FailCase{"PortJustPastRange", "127.0.0.1", "65536", AF_INET, WSATYPE_NOT_FOUND},
        FailCase{"NegativePort", "127.0.0.1", "-1", AF_INET, WSATYPE_NOT_FOUND},
        FailCase{"HugePort", "127.0.0.1", "99999999999999999999999", AF_INET, WSATYPE_NOT_FOUND}),
    RowName<FailCase>);

// The record is what connect() gets: family, port order and length must
// all be right for the call to reach the listener.
TEST(FillSockAddr, RecordReachesAnIPv4Listener) {
  Listener listener(AF_INET);
  ASSERT_NE(listener.Port(), 0);
  TVarSin sin;
  // AF_UNSPEC leaves it to the literal to decide the family. A port stored without the swap to
  // network order would dial elsewhere on a little-endian machine: 8080 (0x1F90) would become
  // 36895 (0x901F).
  ASSERT_EQ(Fill(sin, "127.0.0.1", std::to_string(listener.Port()), AF_UNSPEC), 0);
  EXPECT_EQ(ConnectTo(sin), 0) << std::strerror(errno);
}

TEST(FillSockAddr, RecordReachesAnIPv6Listener) {
  Listener listener(AF_INET6);
  // Port 0 is the Listener's mark of failure. Unlike the IPv4 test, this one skips, because a
  // machine may have no ::1 to bind.
  if (listener.Port() == 0) GTEST_SKIP() << "no IPv6 loopback on this machine";
  TVarSin sin;
  ASSERT_EQ(Fill(sin, "::1", std::to_string(listener.Port()), AF_UNSPEC), 0);
  EXPECT_EQ(ConnectTo(sin), 0) << std::strerror(errno);
}

// The service name that gives WSATYPE_NOT_FOUND for a stream socket is accepted here, and the port
// reads back as 0, since raw sockets work below the level of ports.
TEST(LookupAddr, RawSocketTypeIgnoresThePort) {
  // The braces zero the remaining fields, which getaddrinfo() requires of its hints.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  hints.ai_protocol = IPPROTO_TCP;
  TVarSin sin;
  ASSERT_EQ(LookupAddr("127.0.0.1", "no-such-service-zx", hints, sin), 0);
  EXPECT_EQ(SockAddrToIP(sin), "127.0.0.1");
  EXPECT_EQ(SockAddrToPort(sin), 0);
}

// Fills the records by hand, so the readers are tested apart from FillSockAddr; otherwise matching
// mistakes in writer and reader could cancel out.
TEST(SockAddrToIP, ReadsWhatTheSystemFilledIn) {
  Listener listener(AF_INET);
  ASSERT_NE(listener.Port(), 0);
  TVarSin sin;
  sin.In4.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "203.0.113.250", &sin.In4.sin_addr), 1);
  // Above 32767, so reading the port as a signed 16-bit number would show up as -536.
  sin.In4.sin_port = htons(65000);
  EXPECT_EQ(SockAddrToIP(sin), "203.0.113.250");
  EXPECT_EQ(SockAddrToPort(sin), 65000);

  TVarSin sin6;
  sin6.In6.sin6_family = AF_INET6;
  const TIPv6Bytes bytes = IPv6TextToBytes("2001:db8::ff");
  // Copied byte for byte with no swap, since in6_addr holds the address in network order.
  std::memcpy(&sin6.In6.sin6_addr, bytes.data(), bytes.size());
  EXPECT_EQ(SockAddrToIP(sin6), "2001:db8::ff");
}

// The whole list is compared, so a literal reported twice fails as well as a wrong one.
TEST(ResolveNameToIP, ListsLiteralsAsThemselves) {
  EXPECT_EQ(ResolveNameToIP("192.0.2.1", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM),
            std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(ResolveNameToIP("2001:db8::1", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM),
            std::vector<std::string>{"2001:db8::1"});
}

// The list form and the single form must both apply the decimal rule that FillSockAddr follows;
// otherwise the address shown for a name could differ from the one dialled.
TEST(ResolveNameToIP, LeadingZerosAreDecimal) {
  EXPECT_EQ(ResolveNameToIP("010.1.1.1", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM),
            std::vector<std::string>{"10.1.1.1"});
  EXPECT_EQ(ResolveName("0192.0168.0.010", AF_INET, IPPROTO_TCP, SOCK_STREAM), "192.168.0.10");
}

TEST(ResolveNameToIP, LocalhostGivesTheLoopback) {
  const auto list = ResolveNameToIP("localhost", AF_INET, IPPROTO_TCP, SOCK_STREAM);
  EXPECT_EQ(list, std::vector<std::string>{"127.0.0.1"});
  const auto any = ResolveNameToIP("localhost", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM);
  // With both families allowed, the list may also hold ::1 and its order depends on the machine,
  // so this checks just that the IPv4 loopback is in it.
  EXPECT_NE(std::find(any.begin(), any.end(), "127.0.0.1"), any.end());
}

TEST(ResolveNameToIP, FamilyFilterDropsTheOtherFamily) {
  // An address of the wrong family is skipped, which leaves the list with
  // nothing but the "no address" entry.
  EXPECT_EQ(ResolveNameToIP("::1", AF_INET, IPPROTO_TCP, SOCK_STREAM),
            std::vector<std::string>{"0.0.0.0"});
  // The "no address" entry is the IPv4 zero address even when IPv6 was asked for, so a caller
  // can't expect its text to match the family requested.
  EXPECT_EQ(ResolveNameToIP("127.0.0.1", AF_INET6, IPPROTO_TCP, SOCK_STREAM),
            std::vector<std::string>{"0.0.0.0"});
  // Whether localhost has an IPv6 address depends on the hosts file, so both outcomes pass; an
  // IPv4 loopback slipping through the filter does not.
  for (const std::string& ip : ResolveNameToIP("localhost", AF_INET6, IPPROTO_TCP, SOCK_STREAM)) {
    EXPECT_TRUE(ip == "0.0.0.0" || IsIPv6Literal(ip)) << ip;
  }
}

TEST(ResolveName, UnknownNameGivesTheZeroAddress) {
  EXPECT_EQ(ResolveNameToIP("no-such-host.invalid", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM),
            std::vector<std::string>{"0.0.0.0"});
  EXPECT_EQ(ResolveName("no-such-host.invalid", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), "0.0.0.0");
  EXPECT_EQ(ResolveName("localhost", AF_INET, IPPROTO_TCP, SOCK_STREAM), "127.0.0.1");
}

struct PortCase {
  const char* Name;
  const char* Port;
  // Host byte order. 0 stands for port zero and equally for text that could not be resolved.
  std::uint16_t Expected;
};

class ResolvePortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(ResolvePortTest, Resolves) {
  const PortCase& c = GetParam();
  EXPECT_EQ(ResolvePort(c.Port, AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), c.Expected);
}

// "0", "", "-1" and "70000" all give 0, so the result alone can't tell a failure from port zero;
// CheckPortText can. 70000 must not wrap round to 4464.
INSTANTIATE_TEST_SUITE_P(Table, ResolvePortTest,
                         ::testing::Values(PortCase{"ServiceName", "http", 80},
                                           PortCase{"Number", "8080", 8080},
                                           PortCase{"Zero", "0", 0},
                                           PortCase{"Highest", "65535", 65535},
                                           PortCase{"UnknownService", "no-such-service-zx", 0},
                                           PortCase{"PastSixteenBits", "70000", 0},
                                           PortCase{"Negative", "-1", 0}, PortCase{"Empty", "", 0}),
                         RowName<PortCase>);

TEST(CheckPortText, RefusesWhatADirectConnectRefuses) {
  struct Row {
    const char* port;
    int expected;
  };
  // Empty text is accepted and counts as no port, while 65535 and 65536 sit on either side of the
  // limit.
  const Row rows[] = {{"80", 0},
                      {"http", 0},
                      {"0", 0},
                      {"65535", 0},
                      {"", 0},
                      {"70000", WSATYPE_NOT_FOUND},
                      {"65536", WSATYPE_NOT_FOUND},
                      {"-1", WSATYPE_NOT_FOUND},
                      {"no-such-service-zx", WSATYPE_NOT_FOUND}};
  for (const Row& row : rows) {
    EXPECT_EQ(CheckPortText(row.port, IPPROTO_TCP, SOCK_STREAM), row.expected)
        << '"' << row.port << '"';
    // The same answer as the resolver gives a direct connect.
    TVarSin sin;
    EXPECT_EQ(Fill(sin, "127.0.0.1", row.port, AF_INET), row.expected) << '"' << row.port << '"';
  }
}

// Plain decimal ports are read without asking the resolver; the answer must
// still be the resolver's own, for every pairing of socket type and protocol.
TEST(PortQueries, PlainNumbersGetTheResolversAnswer) {
  struct Pair {
    int protocol;
    int type;
  };
  // Some pairings contradict themselves, such as UDP with a stream socket. Their outcome is not
  // written down here but taken from getaddrinfo() at run time. Protocol 0 leaves the choice open.
  const Pair pairs[] = {{IPPROTO_TCP, SOCK_STREAM},
                        {0, SOCK_STREAM},
                        {IPPROTO_UDP, SOCK_DGRAM},
                        {0, SOCK_DGRAM},
                        {IPPROTO_UDP, SOCK_STREAM},
                        {IPPROTO_TCP, SOCK_DGRAM},
                        {0, SOCK_RAW}};
  // "080" catches a shortcut that reads a leading zero as octal, and "0000080" one that judges the
  // range by the length of the text.
  const char* ports[] = {"0", "1", "080", "0000080", "8080", "65535"};
  for (const Pair& pair : pairs) {
    for (const char* port : ports) {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = pair.type;
      hints.ai_protocol = pair.protocol;
      // With no host name given, this flag makes getaddrinfo() answer with wildcard addresses;
      // just their port matters here.
      hints.ai_flags = AI_PASSIVE;
      addrinfo* answers = nullptr;
      const int r = getaddrinfo(nullptr, port, &hints, &answers);
      // Stays 0 if the resolver refuses, which is also what ResolvePort returns for a failure.
      std::uint16_t expected = 0;
      if (r == 0) {
        // The first answer may be IPv4 or IPv6; the shared port offset makes this cast fit both.
        // The port is copied out before the list is freed.
        expected = ntohs(reinterpret_cast<const sockaddr_in*>(answers->ai_addr)->sin_port);
        freeaddrinfo(answers);
      }
      // Names the combination in a failure message; without it, a mismatch among the 42 would not
      // say which one it was.
      SCOPED_TRACE(std::string(port) + " type " + std::to_string(pair.type) + " protocol " +
                   std::to_string(pair.protocol));
      EXPECT_EQ(CheckPortText(port, pair.protocol, pair.type) == 0, r == 0);
      EXPECT_EQ(ResolvePort(port, AF_UNSPEC, pair.protocol, pair.type), expected);
    }
  }
}

TEST(ResolveIPToName, LoopbackIsNamedByTheHostsFile) {
  EXPECT_EQ(ResolveIPToName("127.0.0.1", AF_UNSPEC, IPPROTO_TCP, SOCK_STREAM), "localhost");
}

TEST(LocalName, IsTheSystemsHostName) {
  char expected[256] = {};
  // One byte less than the buffer is offered, so the final zero survives even if gethostname()
  // cuts a long name without terminating it.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  const std::string name = LocalName();
  // An empty host name falls back to the loopback address, so LocalName still gives something
  // usable.
  EXPECT_EQ(name, expected[0] != '\0' ? std::string(expected) : std::string("127.0.0.1"));
}

TEST(UsesAddrInfo, EveryFamilyGoesThroughTheResolver) {
  EXPECT_TRUE(UsesAddrInfo(AF_INET));
  EXPECT_TRUE(UsesAddrInfo(AF_INET6));
  EXPECT_TRUE(UsesAddrInfo(AF_UNSPEC));
}

// The binding is process-wide; each test leaves it as it found it (unbound).
class SocketLibraryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a binding left over from elsewhere
  // is reported as such and not as a wrong count later.
  void SetUp() override { ASSERT_EQ(SocketLibraryUsers(), 0); }
  void TearDown() override {
    // Runs after a failed test too, so its leftovers don't spread. The limit of 8 keeps a count
    // that refuses to fall from hanging the run.
    for (int i = 0; i < 8 && SocketLibraryUsers() > 0; ++i) UnloadSocketLibrary();
  }
};

// The count goes 1, 2, then 1, 0 and stays at 0. The surplus unload still reports success, so an
// extra cleanup does no harm.
TEST_F(SocketLibraryTest, CountsItsUsersAndNeverGoesBelowZero) {
  EXPECT_TRUE(LoadSocketLibrary(""));
  EXPECT_TRUE(LoadSocketLibrary(kSocketLibraryName));
  EXPECT_EQ(SocketLibraryUsers(), 2);
  EXPECT_TRUE(UnloadSocketLibrary());
  EXPECT_EQ(SocketLibraryUsers(), 1);
  EXPECT_TRUE(UnloadSocketLibrary());
  EXPECT_TRUE(UnloadSocketLibrary());
  EXPECT_EQ(SocketLibraryUsers(), 0);
}

TEST_F(SocketLibraryTest, LibraryThatDoesNotLoadFails) {
  EXPECT_FALSE(LoadSocketLibrary("no-such-socket-library.so"));
  EXPECT_EQ(SocketLibraryUsers(), 0);
  // Once bound, the library is not loaded again, whatever the name.
  ASSERT_TRUE(LoadSocketLibrary(""));
  // The call succeeds and adds a user although the named file does not exist, so it needs its own
  // unload like any other successful load.
  EXPECT_TRUE(LoadSocketLibrary("no-such-socket-library.so"));
  EXPECT_EQ(SocketLibraryUsers(), 2);
}

TEST_F(SocketLibraryTest, NamedLibraryLoads) {
  // The name of the GNU C library's shared object, so this test needs a system that has it.
  EXPECT_TRUE(LoadSocketLibrary("libc.so.6"));
  EXPECT_EQ(SocketLibraryUsers(), 1);
}

TEST_F(SocketLibraryTest, StartupFailureThrowsTheLoadMessage) {
  try {
    SocketStartup("no-such-socket-library.so");
    FAIL() << "start-up should have thrown";
  } catch (const ESocketError& error) {
    // The text names ws2_32.dll although another file was asked for: it is fixed wording and does
    // not echo the argument.
    EXPECT_STREQ(error.what(), "Error loading Socket interface (ws2_32.dll)!");
    // No socket call failed, so there is no error number to report, and the message carries the
    // whole cause.
    EXPECT_EQ(error.ErrorCode(), 0);
    EXPECT_EQ(error.ErrorMessage(), "Error loading Socket interface (ws2_32.dll)!");
  }
  EXPECT_EQ(SocketLibraryUsers(), 0);
}

TEST_F(SocketLibraryTest, StartupFillsTheRecordAndCleanupUndoesIt) {
  SocketStartup();
  EXPECT_EQ(SocketLibraryUsers(), 1);
  const TWSAData record = SocketStartupRecord();
  EXPECT_EQ(record.wVersion, 514);
  EXPECT_EQ(record.wHighVersion, 514);
  EXPECT_NE(record.szDescription[0], '\0');
  // The last element must be zero, so the description can be read as a C string however long it
  // is.
  EXPECT_EQ(record.szDescription.back(), '\0');

  // A write to a closed peer must come back as an error, not a signal.
  struct sigaction current {};
  // Passing no new action makes sigaction() just report the current one. With SIGPIPE ignored,
  // such a write fails with EPIPE, which TranslateErrno turns into WSAECONNRESET.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);

  SocketCleanup();
  EXPECT_EQ(SocketLibraryUsers(), 0);
  // Cleanup must also clear the record, so a zero version tells that no start-up is in force.
  EXPECT_EQ(SocketStartupRecord().wVersion, 0);
}

// The count drops when the block ends, with no unload call in the test, so leaving a scope early
// by return or exception also gives the binding back.
TEST_F(SocketLibraryTest, ScopeBindsForItsLifetime) {
  {
    TSocketLibraryScope scope;
    EXPECT_EQ(SocketLibraryUsers(), 1);
  }
  EXPECT_EQ(SocketLibraryUsers(), 0);
}

}  // namespace
