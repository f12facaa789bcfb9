// The SOCKS road of TTCPBlockSocket against scripted servers on loopback:
// the exact bytes the client puts on the wire, and what it makes of each
// answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/socket/sockerrors.h"
#include "net/socket/tcpblocksocket.h"
#include "support/hexbytes.h"
#include "support/loopback.h"
#include "support/rowname.h"
#include "support/scriptserver.h"

namespace {

using zentrelix::test::ClosedPort;
using zentrelix::test::ConnectResult;
using zentrelix::test::ConnectTcp;
using zentrelix::test::Fd;
using zentrelix::test::Hex;
using zentrelix::test::PrintTo;
using zentrelix::test::RecvAtLeast;
using zentrelix::test::RowName;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;
using zentrelix::test::SendAll;
using zentrelix::test::ToHex;

// Long enough never to fire in a healthy exchange on a loaded machine.
constexpr std::int32_t kHandshakeTimeoutMs = 5000;
// Short enough to keep the silent-server cases quick.
constexpr std::int32_t kShortTimeoutMs = 300;

// Tests that need another timeout, user name or resolver setting apply it after this call, since
// the timeout is written here as well. User name, password and resolver are left untouched.
void PointAt(TTCPBlockSocket& socket, const ScriptServer& server, TSocksType type) {
  socket.SetSocksIP(server.Host());
  socket.SetSocksPort(server.PortText());
  socket.SetSocksType(type);
  socket.SetSocksTimeout(kHandshakeTimeoutMs);
}

// SOCKS5 server that accepts without authentication, reads a request of
// `requestSize` bytes and answers with `reply`.
ScriptServer::Script Socks5NoAuth(std::size_t requestSize, std::string reply) {
  // The script outlives this function's arguments, so both are captured by value.
  return [requestSize, reply](ScriptPeer& c) {
    // Three bytes is the greeting of a client without a user name (05 01 00). With a user name it
    // grows to four, so this script suits sockets that have none set.
    c.Read(3);
    c.Send(Hex("05 00"));
    c.Read(requestSize);
    c.Send(reply);
    // Holding the connection open here keeps the end of the script from closing it while the
    // client is still reading the reply.
    c.WaitClosed();
  };
}

// The port is the last two bytes, high byte first: 0x04 * 256 + 0x38 = 1080. The address is not a
// loopback one, so a test can tell an answer taken from the reply from one taken from the real
// handle.
const std::string kReplyIPv4 = Hex("05 00 00 01 0A 00 00 01 04 38");  // 10.0.0.1:1080

TEST(SocksConnect, Socks5NoAuthIPv4TargetThenDataFlows) {
  ScriptServer server([](ScriptPeer& c) {
    c.Read(3);
    c.Send(Hex("05 00"));
    // Ten bytes is a SOCKS5 request with an IPv4 target: four of header, four of address, two of
    // port.
    c.Read(10);
    c.Send(kReplyIPv4);
    // Sent right behind the reply, so it may already be waiting when the client parses that reply.
    // The client must take exactly the ten reply bytes, or "hello" would arrive cut short.
    c.Send("hello");
    c.Read(4);
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);

  socket.Connect("1.2.3.4", "80");
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  EXPECT_TRUE(socket.UsingSocks());
  EXPECT_EQ(socket.SocksLastError(), 0);
  EXPECT_FALSE(socket.BypassFlag());

  // The tunnel carries the application's bytes both ways after the reply.
  EXPECT_EQ(socket.RecvBufferStr(5, kHandshakeTimeoutMs), "hello");
  socket.SendString("ping");
  EXPECT_EQ(socket.LastError(), 0);

  // The local side is what the server said it bound, and the remote side is the target asked for.
  // The TCP connection itself runs between two loopback addresses, which must not show through
  // here.
  EXPECT_EQ(socket.GetLocalSinIP(), "10.0.0.1");
  EXPECT_EQ(socket.GetLocalSinPort(), 1080);
  EXPECT_EQ(socket.GetRemoteSinIP(), "1.2.3.4");
  EXPECT_EQ(socket.GetRemoteSinPort(), 80);
  socket.CloseSocket();

  EXPECT_EQ(ToHex(server.Finish()), "05 01 00 05 01 00 01 01 02 03 04 00 50 70 69 6E 67");
}

// One row gives the client's settings and target, together with the request they must turn into.
// The script also uses the request's size to know how much to read.
struct TargetCase {
  const char* name;
  TSocksType type;
  // True hands a host name to the server as text; false makes the client look it up and send an
  // address.
  bool resolver;
  std::string ip;
  // Text, as Connect takes it, so a row can give a service name such as "http" as well as a
  // number.
  std::string port;
  std::string request;  // what the server must receive after any greeting
};

class SocksRequestBytes : public testing::TestWithParam<TargetCase> {};

TEST_P(SocksRequestBytes, ServerReceivesExactly) {
  const auto& param = GetParam();
  const bool v5 = param.type == TSocksType::ST_Socks5;
  // Both the row and the server live until the test body ends, so capturing the row by reference
  // holds.
  ScriptServer server([&param, v5](ScriptPeer& c) {
    if (v5) {
      c.Read(3);
      c.Send(Hex("05 00"));
    }
    c.Read(param.request.size());
    // The reply has to fit the version: ten bytes for SOCKS5, eight for SOCKS4, where 5A is the
    // code for a granted request.
    c.Send(v5 ? kReplyIPv4 : Hex("00 5A 00 00 00 00 00 00"));
    c.WaitClosed();
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, param.type);
  socket.SetSocksResolver(param.resolver);

  socket.Connect(param.ip, param.port);
  EXPECT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  socket.CloseSocket();

  // SOCKS4 has no greeting, so there the request is the first thing on the wire. For V5Name the
  // sum is 05 01 00 followed by the ten request bytes.
  const std::string expected = (v5 ? Hex("05 01 00") : std::string()) + param.request;
  EXPECT_EQ(ToHex(server.Finish()), ToHex(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SocksRequestBytes,
    testing::Values(
        TargetCase{"V5Name", TSocksType::ST_Socks5, true, "abc", "80",
                   Hex("05 01 00 03 03 61 62 63 00 50")},
        TargetCase{"V5ServicePort", TSocksType::ST_Socks5, true, "abc", "http",
                   Hex("05 01 00 03 03 61 62 63 00 50")},
        TargetCase{"V5IPv6Literal", TSocksType::ST_Socks5, true, "2001:db8::1", "443",
                   Hex("05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB")},
        // Every IPv6 text form goes as an address, not as a name.
        TargetCase{"V5IPv6TrailingDoubleColon", TSocksType::ST_Socks5, true, "fe80::", "443",
                   Hex("05 01 00 04 FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 BB")},
        TargetCase{"V5IPv6DottedTail", TSocksType::ST_Socks5, true, "::ffff:1.2.3.4", "443",
                   Hex("05 01 00 04 00 00 00 00 00 00 00 00 00 00 FF FF 01 02 03 04 01 BB")},
        TargetCase{"V5IPv6OneGroupCompressed", TSocksType::ST_Socks5, true, "::1:2:3:4:5:6:7",
                   "443", Hex("05 01 00 04 00 00 00 01 00 02 00 03 00 04 00 05 00 06 00 07 01 BB")},
        // With the resolver off the client looks the name up itself.
        TargetCase{"V5ClientResolvesName", TSocksType::ST_Socks5, false, "localhost", "80",
                   Hex("05 01 00 01 7F 00 00 01 00 50")},
        TargetCase{"V4IPv4", TSocksType::ST_Socks4, true, "1.2.3.4", "80",
                   Hex("04 01 00 50 01 02 03 04 00")},
        // Leading zeros read as decimal, with or without the
        // client's own lookup.
        TargetCase{"V5LeadingZeroIPv4", TSocksType::ST_Socks5, true, "010.1.1.1", "80",
                   Hex("05 01 00 01 0A 01 01 01 00 50")},
        TargetCase{"V5ClientResolvesLeadingZeroIPv4", TSocksType::ST_Socks5, false, "010.1.1.1",
                   "80", Hex("05 01 00 01 0A 01 01 01 00 50")},
        TargetCase{"V4ClientResolvesLeadingZeroIPv4", TSocksType::ST_Socks4, false, "010.1.1.1",
                   "80", Hex("04 01 00 50 0A 01 01 01 00")},
        TargetCase{"V4aName", TSocksType::ST_Socks4, true, "abc", "80",
                   Hex("04 01 00 50 00 00 00 01 00 61 62 63 00")},
        TargetCase{"V4IPv6LiteralAsText", TSocksType::ST_Socks4, true, "::1", "80",
                   Hex("04 01 00 50 00 00 00 01 00 3A 3A 31 00")},
        TargetCase{"V4ClientResolvesName", TSocksType::ST_Socks4, false, "localhost", "80",
                   Hex("04 01 00 50 7F 00 00 01 00")}),
    RowName<TargetCase>);

// The user ID stands between the address and a closing null, with no length byte. "joe" is 6A 6F
// 65, so the request grows from nine bytes to twelve.
TEST(SocksConnect, Socks4UserIdTravelsInTheRequest) {
  ScriptServer server([](ScriptPeer& c) {
    c.ReadUntil(std::string(1, '\0'));
    c.Send(Hex("00 5A 00 00 00 00 00 00"));
    c.WaitClosed();
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks4);
  socket.SetSocksUsername("joe");
  socket.Connect("1.2.3.4", "80");
  EXPECT_EQ(socket.LastError(), 0);
  socket.CloseSocket();
  EXPECT_EQ(ToHex(server.Finish()), "04 01 00 50 01 02 03 04 6A 6F 65 00");
}

// ---- authentication -----------------------------------------------------------------

struct AuthCase {
  const char* name;
  std::string user;
  std::string password;
  std::string greeting;
  std::string method;       // the server's choice
  std::string authRequest;  // what must follow the greeting, empty if none
  std::string authReply;
  std::int32_t lastError;
  bool usingSocks;
  TSocksRefusal refusal;  // how the server said no, None when it did not
};

class SocksAuthentication : public testing::TestWithParam<AuthCase> {};

TEST_P(SocksAuthentication, Negotiates) {
  const auto& param = GetParam();
  ScriptServer server([&param](ScriptPeer& c) {
    c.Read(param.greeting.size());
    c.Send(param.method);
    if (!param.authRequest.empty()) {
      c.Read(param.authRequest.size());
      c.Send(param.authReply);
    }
    if (param.lastError == 0) {
      c.Read(10);
      c.Send(kReplyIPv4);
    }
    c.WaitClosed();
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);
  socket.SetSocksUsername(param.user);
  socket.SetSocksPassword(param.password);

  socket.Connect("1.2.3.4", "80");
  EXPECT_EQ(socket.LastError(), param.lastError) << socket.LastErrorDesc();
  EXPECT_EQ(socket.UsingSocks(), param.usingSocks);
  EXPECT_EQ(socket.SocksRefusal(), param.refusal);
  // A failure before the reply leaves the reply code as it was.
  if (param.lastError != 0) {
    EXPECT_EQ(socket.SocksLastError(), 0);
  }
  socket.CloseSocket();

  std::string expected = param.greeting + param.authRequest;
  if (param.lastError == 0) expected += Hex("05 01 00 01 01 02 03 04 00 50");
  EXPECT_EQ(ToHex(server.Finish()), ToHex(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SocksAuthentication,
    testing::Values(AuthCase{"UserPassChosen", "user", "pass", Hex("05 02 02 00"), Hex("05 02"),
                             Hex("01 04 75 73 65 72 04 70 61 73 73"), Hex("01 00"), 0, true,
                             TSocksRefusal::None},
                    AuthCase{"NoAuthChosenDespiteUser", "user", "pass", Hex("05 02 02 00"),
                             Hex("05 00"), "", "", 0, true, TSocksRefusal::None},
                    AuthCase{"UserPassChosenWithoutUser", "", "", Hex("05 01 00"), Hex("05 02"),
                             Hex("01 00 00"), Hex("01 00"), 0, true, TSocksRefusal::None},
                    AuthCase{"AuthVersionByteIgnored", "u", "", Hex("05 02 02 00"), Hex("05 02"),
                             Hex("01 01 75 00"), Hex("05 00"), 0, true, TSocksRefusal::None},
                    AuthCase{"AuthRejected", "user", "bad", Hex("05 02 02 00"), Hex("05 02"),
                             Hex("01 04 75 73 65 72 03 62 61 64"), Hex("01 01"), WSASYSNOTREADY,
                             false, TSocksRefusal::AuthRejected},
                    AuthCase{"NoAcceptableMethod", "", "", Hex("05 01 00"), Hex("05 FF"), "", "",
                             WSASYSNOTREADY, false, TSocksRefusal::NoMethod},
                    AuthCase{"GssapiChosen", "", "", Hex("05 01 00"), Hex("05 01"), "", "",
                             WSASYSNOTREADY, false, TSocksRefusal::NoMethod},
                    AuthCase{"ChoiceWithWrongVersion", "", "", Hex("05 01 00"), Hex("04 00"), "",
                             "", WSASYSNOTREADY, false, TSocksRefusal::BadReply},
                    // Credentials a length byte cannot count are never offered: the
                    // greeting offers no authentication alone and the server chooses.
                    // One that needs none is used; one that wants credentials gets
                    // none of them, and the refusal says why.
                    AuthCase{"UserName256ServerNeedsNone", std::string(256, 'u'), "p",
                             Hex("05 01 00"), Hex("05 00"), "", "", 0, true, TSocksRefusal::None},
                    AuthCase{"Password256ServerNeedsNone", "u", std::string(256, 'p'),
                             Hex("05 01 00"), Hex("05 00"), "", "", 0, true, TSocksRefusal::None},
                    AuthCase{"UserName256ServerHasNoMethod", std::string(256, 'u'), "p",
                             Hex("05 01 00"), Hex("05 FF"), "", "", WSASYSNOTREADY, false,
                             TSocksRefusal::CredentialsTooLong},
                    AuthCase{"Password256ServerHasNoMethod", "u", std::string(256, 'p'),
                             Hex("05 01 00"), Hex("05 FF"), "", "", WSASYSNOTREADY, false,
                             TSocksRefusal::CredentialsTooLong},
                    AuthCase{"ServerInsistsOnUserPassword", std::string(300, 'u'),
                             std::string(300, 'p'), Hex("05 01 00"), Hex("05 02"), "", "",
                             WSASYSNOTREADY, false, TSocksRefusal::CredentialsTooLong}),
    RowName<AuthCase>);

// ---- replies ------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  TSocksType type;
  std::string reply;
  std::int32_t lastError;
  // The code byte of the reply, success or refusal alike; -1 when the reply is malformed and so
  // has no code to trust.
  std::int32_t socksLastError;
  // Address and port as the reply names them. They stay empty and 0 in the failing rows, even
  // where the reply carries address bytes.
  std::string localIP;
  std::int32_t localPort;
};

class SocksReplies : public testing::TestWithParam<ReplyCase> {};

TEST_P(SocksReplies, Outcome) {
  const auto& param = GetParam();
  const bool v5 = param.type == TSocksType::ST_Socks5;
  ScriptServer server([&param, v5](ScriptPeer& c) {
    if (v5) {
      c.Read(3);
      c.Send(Hex("05 00"));
    }
    // A SOCKS4 request with no user name is nine bytes: eight fixed ones and the null that ends
    // the empty user ID.
    c.Read(v5 ? 10 : 9);
    c.Send(param.reply);
    c.WaitClosed();
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, param.type);
  socket.Connect("1.2.3.4", "80");

  EXPECT_EQ(socket.LastError(), param.lastError) << socket.LastErrorDesc();
  EXPECT_EQ(socket.SocksLastError(), param.socksLastError);
  // The opening stage succeeded in every row, so the SOCKS addresses answer.
  EXPECT_TRUE(socket.UsingSocks());
  EXPECT_EQ(socket.GetLocalSinIP(), param.localIP);
  EXPECT_EQ(socket.GetLocalSinPort(), param.localPort);
  // This holds in the refused rows too: the remote side is the target that was asked for, not
  // something read from the reply.
  EXPECT_EQ(socket.GetRemoteSinIP(), "1.2.3.4");
  socket.CloseSocket();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SocksReplies,
    testing::Values(ReplyCase{"V5Name", TSocksType::ST_Socks5,
                              Hex("05 00 00 03 05 70 72 6F 78 79 1F 90"), 0, 0, "proxy", 8080},
                    ReplyCase{
                        "V5IPv6", TSocksType::ST_Socks5,
                        Hex("05 00 00 04 FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35"), 0,
                        0, "fe80::1", 53},
                    ReplyCase{"V5ReservedByteIgnored", TSocksType::ST_Socks5,
                              Hex("05 00 FF 01 01 01 01 01 00 01"), 0, 0, "1.1.1.1", 1},
                    // Either success code is taken from either version.
                    ReplyCase{"V5Code90Accepted", TSocksType::ST_Socks5,
                              Hex("05 5A 00 01 01 02 03 04 00 07"), 0, 90, "1.2.3.4", 7},
                    ReplyCase{"V5Refused", TSocksType::ST_Socks5,
                              Hex("05 05 00 01 00 00 00 00 00 00"), WSASYSNOTREADY, 5, "", 0},
                    ReplyCase{"V5WrongVersion", TSocksType::ST_Socks5,
                              Hex("04 00 00 01 00 00 00 00 00 00"), WSASYSNOTREADY, -1, "", 0},
                    ReplyCase{"V5UnknownAddrType", TSocksType::ST_Socks5,
                              Hex("05 00 00 02 00 00 00 00 00 00"), WSASYSNOTREADY, -1, "", 0},
                    ReplyCase{"V4Granted", TSocksType::ST_Socks4, Hex("00 5A 04 38 0A 00 00 02"), 0,
                              90, "10.0.0.2", 1080},
                    ReplyCase{"V4Code0Accepted", TSocksType::ST_Socks4,
                              Hex("00 00 00 50 00 00 00 00"), 0, 0, "0.0.0.0", 80},
                    ReplyCase{"V4Rejected", TSocksType::ST_Socks4, Hex("00 5B 00 00 00 00 00 00"),
                              WSASYSNOTREADY, 91, "", 0},
                    ReplyCase{"V4VersionFourIsWrong", TSocksType::ST_Socks4,
                              Hex("04 5A 00 50 01 02 03 04"), WSASYSNOTREADY, -1, "", 0}),
    RowName<ReplyCase>);

// With no WaitClosed at its end the script closes the connection in the middle of the name. The
// client has then already seen success code 00, yet must report -1, because the reply never became
// whole.
TEST(SocksReplies, PeerClosingMidReplyIsAResetNotARefusal) {
  ScriptServer server([](ScriptPeer& c) {
    c.Read(3);
    c.Send(Hex("05 00"));
    c.Read(10);
    c.Send(Hex("05 00 00 03 10 61 62"));  // promises 16 name bytes, sends 2, closes
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);
  socket.Connect("1.2.3.4", "80");
  EXPECT_EQ(socket.LastError(), WSAECONNRESET);
  EXPECT_EQ(socket.SocksLastError(), -1);
}

// The server's code 01 is not what the caller reads in the description: the text belongs to
// WSASYSNOTREADY, the error that a refused CONNECT ends in.
TEST(SocksReplies, RefusalIsDescribedAsSuch) {
  ScriptServer server(Socks5NoAuth(10, Hex("05 01 00 01 00 00 00 00 00 00")));
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);
  socket.Connect("1.2.3.4", "80");
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_EQ(socket.LastErrorDesc(), "Network subsystem is unusable");
}

// ---- time and reachability ----------------------------------------------------------

struct SilenceCase {
  const char* name;
  TSocksType type;
  // Expected UsingSocks after the timeout. It is true for SOCKS4, as that version counts as
  // negotiated before its reply arrives.
  bool usingSocksAfter;
};

class SocksSilentServer : public testing::TestWithParam<SilenceCase> {};

TEST_P(SocksSilentServer, TimesOutAfterSocksTimeout) {
  // The server is silent for kPeerWaitMs, then closes: a wait longer than
  // that (the 60 s default, say) would end in the close, not in a timeout.
  ScriptServer server([](ScriptPeer& c) { c.WaitClosed(); });
  TTCPBlockSocket socket;
  PointAt(socket, server, GetParam().type);
  // Must come after PointAt, which would otherwise put the long timeout back.
  socket.SetSocksTimeout(kShortTimeoutMs);

  const auto start = std::chrono::steady_clock::now();
  socket.Connect("1.2.3.4", "80");
  // The lower bound checked below is 250 ms, 50 ms under the configured 300, to leave room for
  // coarse timers.
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(socket.LastError(), WSAETIMEDOUT);
  EXPECT_EQ(socket.UsingSocks(), GetParam().usingSocksAfter);
  // The wait is the configured one, not skipped.
  EXPECT_GE(elapsed, std::chrono::milliseconds(kShortTimeoutMs - 50));
  socket.CloseSocket();
}

// SOCKS5 waits in the opening stage; SOCKS4 has none and waits for the reply.
INSTANTIATE_TEST_SUITE_P(Versions, SocksSilentServer,
                         testing::Values(SilenceCase{"Socks5", TSocksType::ST_Socks5, false},
                                         SilenceCase{"Socks4", TSocksType::ST_Socks4, true}),
                         RowName<SilenceCase>);

// Zero must mean "do not wait". Had it meant "wait without limit", the late method choice would
// reach the client and Connect would not end in a timeout.
TEST(SocksTimeouts, ZeroTimeoutFailsAReplyThatIsNotThereYet) {
  ScriptServer server([](ScriptPeer& c) {
    c.Read(3);
    // Holds the answer back for up to a second, or less if the client closes first.
    c.WaitClosed(1000);
    c.Send(Hex("05 00"));
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);
  socket.SetSocksTimeout(0);
  socket.Connect("1.2.3.4", "80");
  EXPECT_EQ(socket.LastError(), WSAETIMEDOUT);
  socket.CloseSocket();
}

TEST(SocksReachability, UnreachableServerLeavesNoNegotiationBehind) {
  // Declared outside the block so that the same socket outlives the first server and takes its
  // state into the second Connect.
  TTCPBlockSocket socket;
  {
    ScriptServer server([](ScriptPeer& c) {
      c.Read(9);
      c.Send(Hex("00 5A 00 00 00 00 00 00"));
      c.WaitClosed();
    });
    // SOCKS4 is used first because its success code is 90. That value can be told from the
    // starting 0 when it is checked at the end.
    PointAt(socket, server, TSocksType::ST_Socks4);
    socket.Connect("1.2.3.4", "80");
    ASSERT_EQ(socket.LastError(), 0);
    ASSERT_TRUE(socket.UsingSocks());
    socket.CloseSocket();
  }
  const ClosedPort closed;
  // Port and type change here; the SOCKS host set by PointAt stays, so the second attempt goes to
  // the same address at a port where nobody listens.
  socket.SetSocksPort(closed.PortText());
  socket.SetSocksType(TSocksType::ST_Socks5);
  socket.Connect("5.6.7.8", "81");
  EXPECT_EQ(socket.LastError(), WSAECONNREFUSED);
  // The earlier negotiation carries nothing now: no address is answered
  // from it. Its reply code stays, as only a reply read writes that.
  EXPECT_FALSE(socket.UsingSocks());
  EXPECT_NE(socket.GetRemoteSinIP(), "1.2.3.4");
  EXPECT_EQ(socket.SocksLastError(), 90);
}

// ---- a later connection without SOCKS on the same socket ----------------------------

// The port the handle itself is bound to, as the system tells it.
std::int32_t HandleLocalPort(int handle) {
  // Large enough for an address of either family, so the family can be checked before the port is
  // read.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // -1 cannot be mistaken for a port, so a failed lookup makes the caller's comparison fail.
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// A SOCKS5 CONNECT to 1.2.3.4:80 whose server says it bound 10.0.0.1:1080,
// then closed: the socket is left as a worker leaves it between proxies.
void ConnectThroughSocksAndClose(TTCPBlockSocket& socket) {
  // The server ends with this function. A fatal assertion in here only returns to the caller, so
  // callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  ScriptServer server(Socks5NoAuth(10, kReplyIPv4));
  PointAt(socket, server, TSocksType::ST_Socks5);
  socket.Connect("1.2.3.4", "80");
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  ASSERT_TRUE(socket.UsingSocks());
  // Shows that the socket really held the SOCKS address. Without this the later checks for stale
  // answers could pass with nothing to forget.
  ASSERT_EQ(socket.GetLocalSinPort(), 1080);
  socket.CloseSocket();
  // Clearing the server address is what makes the next Connect or Listen go direct. The SOCKS
  // type, port and timeout are still set.
  socket.SetSocksIP("");
}

TEST(SocksForgotten, DirectConnectAnswersForItsOwnConnection) {
  TTCPBlockSocket socket;
  ASSERT_NO_FATAL_FAILURE(ConnectThroughSocksAndClose(socket));
  ScriptServer direct([](ScriptPeer& c) { c.WaitClosed(); });
  socket.Connect(direct.Host(), direct.PortText());
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  EXPECT_FALSE(socket.UsingSocks());
  EXPECT_EQ(socket.GetRemoteSinIP(), "127.0.0.1");
  EXPECT_EQ(socket.GetRemoteSinPort(), direct.Port());
  EXPECT_EQ(socket.GetLocalSinIP(), "127.0.0.1");
  // The system picks this port, so there is no fixed value to expect; the handle is asked instead.
  // A leftover from the proxy would read 1080.
  EXPECT_EQ(socket.GetLocalSinPort(), HandleLocalPort(socket.Socket()));
  socket.CloseSocket();
  // Finish comes before the count is read, so the server is done by then.
  direct.Finish();
  EXPECT_EQ(direct.Accepted(), 1);
}

TEST(SocksForgotten, ListenAcceptsARealConnection) {
  TTCPBlockSocket socket;
  ASSERT_NO_FATAL_FAILURE(ConnectThroughSocksAndClose(socket));
  // Port 0 lets the system choose a free one; the test reads it back after Listen.
  socket.Bind("127.0.0.1", "0");
  socket.Listen();
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  EXPECT_FALSE(socket.UsingSocks());
  const std::int32_t port = socket.GetLocalSinPort();
  ASSERT_EQ(port, HandleLocalPort(socket.Socket()));

  Fd client;
  // The client can connect before Accept is called, since the kernel completes the connection in
  // the listen queue. That lets one thread play both sides.
  ASSERT_EQ(ConnectTcp("127.0.0.1", static_cast<std::uint16_t>(port), kHandshakeTimeoutMs, client),
            ConnectResult::Connected);
  const Fd accepted(socket.Accept());
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  ASSERT_TRUE(accepted.Valid());
  // An ordinary accept yields a new handle. On the SOCKS BIND road Accept returns the socket's own
  // handle instead, so equality here would mean that the old mode was still in force.
  EXPECT_NE(accepted.Get(), socket.Socket());
  EXPECT_EQ(socket.GetRemoteSinIP(), "127.0.0.1");
  // The remote port seen by the listener is the client's own local port.
  EXPECT_EQ(socket.GetRemoteSinPort(), HandleLocalPort(client.Get()));
  // The accepted handle is the client's connection.
  ASSERT_TRUE(SendAll(client.Get(), "ping"));
  std::string received;
  EXPECT_TRUE(RecvAtLeast(accepted.Get(), received, 4));
  EXPECT_EQ(received, "ping");
  socket.CloseSocket();
}

TEST(SocksConnect, ReportsConnectForTheServerThenTheTarget) {
  ScriptServer server(Socks5NoAuth(10, kReplyIPv4));
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);
  std::vector<std::string> connects;
  socket.SetOnStatus(
      [&connects](TBlockSocket*, THookSocketReason reason, const std::string& value) {
        // The hook is told of other events too, so the rest are filtered out before the order is
        // compared.
        if (reason == THookSocketReason::HR_Connect) connects.push_back(value);
      });
  int afterConnect = 0;
  socket.SetOnAfterConnect([&afterConnect](TBlockSocket*) { ++afterConnect; });

  socket.Connect("1.2.3.4", "80");
  ASSERT_EQ(socket.LastError(), 0);
  // Two reports come from one Connect: the TCP connection to the proxy, then the tunnel to the
  // target.
  EXPECT_EQ(connects, (std::vector<std::string>{"127.0.0.1:" + server.PortText(), "1.2.3.4:80"}));
  // The after-connect hook runs once for the whole road, not once per stage.
  EXPECT_EQ(afterConnect, 1);
  socket.CloseSocket();
}

// ---- what the wire cannot carry ---------------------------------------------------

struct RefusedCase {
  const char* name;
  TSocksType type;
  std::string user;
  std::string password;
  // Passed to Connect as the target; the port is a valid 80 throughout, so a refusal comes from
  // the texts.
  std::string targetHost;
};

class SocksRefusedBeforeSending : public testing::TestWithParam<RefusedCase> {};

TEST_P(SocksRefusedBeforeSending, FailsWithNothingSent) {
  const auto& param = GetParam();
  // Takes in whatever the client sends until it closes, so a partly sent greeting or request would
  // show up in Finish.
  ScriptServer server([](ScriptPeer& c) { c.ReadToClose(); });
  TTCPBlockSocket socket;
  PointAt(socket, server, param.type);
  socket.SetSocksUsername(param.user);
  socket.SetSocksPassword(param.password);

  socket.Connect(param.targetHost, "80");
  EXPECT_EQ(socket.LastError(), WSASYSNOTREADY);
  EXPECT_FALSE(socket.UsingSocks());
  socket.CloseSocket();
  EXPECT_EQ(ToHex(server.Finish()), "");
  // The TCP connection to the proxy is made before the fields are refused. A bad port, by
  // contrast, is refused before that.
  EXPECT_EQ(server.Accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(Fields, SocksRefusedBeforeSending,
                         testing::Values(RefusedCase{"HostName256", TSocksType::ST_Socks5, "", "",
                                                     std::string(256, 'h')},
                                         RefusedCase{"Socks4UserIdWithNull", TSocksType::ST_Socks4,
                                                     std::string("a\0b", 3), "", "1.2.3.4"},
                                         RefusedCase{"Socks4aHostWithNull", TSocksType::ST_Socks4,
                                                     "", "", std::string("evil\0host", 9)}),
                         RowName<RefusedCase>);

struct PortRefusalCase {
  const char* name;
  TSocksType type;
  // Text as a caller would give it, so values that fit no 16-bit port can be tried.
  const char* port;
};

class SocksPortRefused : public testing::TestWithParam<PortRefusalCase> {};

// A port a direct connect refuses is refused on the SOCKS road too, with
// the same error and before the SOCKS server is even reached; it must not
// travel as port 0. The server here would grant anything.
TEST_P(SocksPortRefused, AsADirectConnectRefusesIt) {
  const auto& param = GetParam();
  ScriptServer server([&param](ScriptPeer& c) {
    if (param.type == TSocksType::ST_Socks5) {
      c.Read(3);
      c.Send(Hex("05 00"));
      c.Read(10);
      c.Send(kReplyIPv4);
    } else {
      c.Read(9);
      c.Send(Hex("00 5A 00 00 00 00 00 00"));
    }
    c.WaitClosed();
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, param.type);
  // The target is a plain address that needs no lookup, which leaves the port as the reason for
  // the error.
  socket.Connect("127.0.0.1", param.port);
  EXPECT_EQ(socket.LastError(), WSATYPE_NOT_FOUND) << socket.LastErrorDesc();
  socket.CloseSocket();
  server.Finish();
  // Zero connections shows that the port is checked before the proxy is dialled.
  EXPECT_EQ(server.Accepted(), 0);
}

// Cut to 16 bits these numbers would turn into ports that look valid: 70000 becomes 4464, 65536
// becomes 0 and -1 becomes 65535. They must fail instead, just like a service name that nobody
// knows.
INSTANTIATE_TEST_SUITE_P(
    Ports, SocksPortRefused,
    testing::Values(PortRefusalCase{"Socks5PastSixteenBits", TSocksType::ST_Socks5, "70000"},
                    PortRefusalCase{"Socks5JustPastRange", TSocksType::ST_Socks5, "65536"},
                    PortRefusalCase{"Socks5UnknownService", TSocksType::ST_Socks5,
                                    "no-such-service-zx"},
                    PortRefusalCase{"Socks4PastSixteenBits", TSocksType::ST_Socks4, "70000"},
                    PortRefusalCase{"Socks4Negative", TSocksType::ST_Socks4, "-1"}),
    RowName<PortRefusalCase>);

// The upper edge of what the refused cases test: 255 bytes in the user name and in the host name
// must both go out whole.
TEST(SocksConnect, FieldsOf255BytesStillGo) {
  const std::string user(255, 'u');
  ScriptServer server([&user](ScriptPeer& c) {
    c.Read(4);
    c.Send(Hex("05 02"));
    // Version byte, user length, 255 bytes of name and a zero password length: 258 in total.
    c.Read(3 + user.size());
    c.Send(Hex("01 00"));
    // Four bytes of header, one of length, 255 of name and two of port: 262 in total.
    c.Read(4 + 1 + 255 + 2);
    c.Send(kReplyIPv4);
    c.WaitClosed();
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);
  socket.SetSocksUsername(user);
  socket.Connect(std::string(255, 'h'), "80");
  EXPECT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  socket.CloseSocket();
  const std::string received = server.Finish();
  // 4 of greeting, 258 of login and 262 of request make 524 bytes.
  ASSERT_EQ(received.size(), 4u + 3u + 255u + 4u + 1u + 255u + 2u);
  // Index 4 is the login's version byte, so 5 is the user length. The cast matters where char is
  // signed: there the byte FF would read as -1.
  EXPECT_EQ(static_cast<unsigned char>(received[5]), 255);
}

// ---- exceptions ---------------------------------------------------------------------

TEST(SocksConnect, RaisedErrorLeavesTheBypassFlagDown) {
  ScriptServer server([](ScriptPeer& c) { c.WaitClosed(); });
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);
  socket.SetSocksTimeout(kShortTimeoutMs);
  socket.SetRaiseExcept(true);
  try {
    socket.Connect("1.2.3.4", "80");
    // Reached only if Connect returns normally, which would mean that the error was recorded but
    // not raised.
    ADD_FAILURE() << "no exception";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.ErrorCode(), WSAETIMEDOUT);
  }
  // The exception leaves Connect midway through the negotiation, so this checks that the flag is
  // put back on that way out too.
  EXPECT_FALSE(socket.BypassFlag());
  // Switched off so that closing the socket cannot throw out of the test.
  socket.SetRaiseExcept(false);
  socket.CloseSocket();
}

// ---- BIND ---------------------------------------------------------------------------

TEST(SocksBind, ListenAnnouncesTheBoundAddressAndAcceptReadsTheSecondReply) {
  ScriptServer server([](ScriptPeer& c) {
    c.Read(3);
    c.Send(Hex("05 00"));
    c.Read(10);
    // Both replies go out back to back, so the second may already be waiting while Listen reads
    // the first. Listen must take just its own ten bytes and leave the rest for Accept. The port
    // is 0x13 * 256 + 0x88 = 5000.
    c.Send(Hex("05 00 00 01 00 00 00 00 13 88"));  // bound on 0.0.0.0:5000
    c.Send(Hex("05 00 00 01 C0 A8 00 05 12 34"));  // peer 192.168.0.5:4660
    c.WaitClosed();
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);
  socket.Bind("127.0.0.1", "0");
  ASSERT_EQ(socket.LastError(), 0);
  // Read before Listen, because afterwards the same call answers with the server's port 5000. The
  // request must carry this original port.
  const std::int32_t localPort = socket.GetLocalSinPort();

  socket.Listen();
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  // 0.0.0.0 from the server means "the address you reached me at".
  EXPECT_EQ(socket.GetLocalSinIP(), "127.0.0.1");
  EXPECT_EQ(socket.GetLocalSinPort(), 5000);
  // No peer is known yet: it is named in the second reply, which Accept reads.
  EXPECT_EQ(socket.GetRemoteSinIP(), "");

  // The peer's data comes through the connection to the proxy, so Accept hands back the same
  // handle and no new one.
  EXPECT_EQ(socket.Accept(), socket.Socket());
  EXPECT_EQ(socket.LastError(), 0);
  EXPECT_EQ(socket.GetRemoteSinIP(), "192.168.0.5");
  EXPECT_EQ(socket.GetRemoteSinPort(), 4660);
  socket.CloseSocket();

  // Command byte 02 asks for BIND where CONNECT has 01. The local port follows high byte first:
  // 50000, for example, would be C3 50.
  const std::string expected =
      Hex("05 01 00 05 02 00 01 7F 00 00 01") +
      std::string{static_cast<char>(localPort >> 8), static_cast<char>(localPort & 0xFF)};
  EXPECT_EQ(ToHex(server.Finish()), ToHex(expected));
}

// The same kind of refusal that gives WSASYSNOTREADY on Connect gives WSANO_RECOVERY here. The
// server's own code, 2, is still kept in SocksLastError.
TEST(SocksBind, RefusalsOnTheBindRoadAreNonRecoverable) {
  ScriptServer server(Socks5NoAuth(10, Hex("05 02 00 01 00 00 00 00 00 00")));
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks5);
  socket.Bind("127.0.0.1", "0");
  socket.Listen();
  EXPECT_EQ(socket.LastError(), WSANO_RECOVERY);
  EXPECT_EQ(socket.SocksLastError(), 2);
  socket.CloseSocket();
}

// The SOCKS4 form of BIND, where the first reply grants the listening and the second turns the
// peer down.
TEST(SocksBind, SecondReplyRefusedFailsAccept) {
  ScriptServer server([](ScriptPeer& c) {
    c.Read(9);
    c.Send(Hex("00 5A 00 00 00 00 00 00"));
    c.Send(Hex("00 5B 00 00 00 00 00 00"));
    c.WaitClosed();
  });
  TTCPBlockSocket socket;
  PointAt(socket, server, TSocksType::ST_Socks4);
  socket.Bind("127.0.0.1", "0");
  socket.Listen();
  // The first reply has to be accepted here; otherwise the error seen below could come from Listen
  // and not from Accept.
  ASSERT_EQ(socket.LastError(), 0) << socket.LastErrorDesc();
  socket.Accept();
  EXPECT_EQ(socket.LastError(), WSANO_RECOVERY);
  // 0x5B from the second reply replaces the 90 that the first one left.
  EXPECT_EQ(socket.SocksLastError(), 91);
  socket.CloseSocket();
}

}  // namespace
