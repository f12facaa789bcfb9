// One deadline over a whole exchange, against peers that answer each step
// of the way just in time: a proxy that trickles the lines of its CONNECT
// answer, SOCKS servers that keep every reply until just before the
// timeout, and servers that take the connection but never read the body
// sent to them. Each wait on its own stays within its timeout; only a
// deadline that every wait is cut to ends the exchange in time.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/http/httpclient.h"
#include "net/socket/sockerrors.h"
#include "net/socket/tcpblocksocket.h"
#include "support/rowname.h"
#include "support/scriptserver.h"
#include "support/wait.h"
#ifdef ZENTRELIX_WITH_OPENSSL
#include "support/testpki.h"
#include "support/tlspeer.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using zentrelix::test::PrintTo;
using zentrelix::test::RowName;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;
using zentrelix::test::WaitUntil;

// Room above the deadline for the scheduling of a busy machine. Each
// fixture below holds a client that waits out every step for far longer.
constexpr milliseconds kMargin{3500};

// Set as a check sets them: each wait of its own gets the timeout, the
// exchange as a whole `deadlineMs`.
std::unique_ptr<THTTPClient> MakeClient(std::int32_t timeoutMs, std::int32_t deadlineMs) {
  auto client = std::make_unique<THTTPClient>();
  client->SetProtocol("1.1");
  client->SetTimeout(timeoutMs);
  client->SetExchangeDeadline(deadlineMs);
  client->Sock().SetConnectionTimeout(timeoutMs);
  client->Sock().SetSocksTimeout(timeoutMs);
  client->Sock().SetHTTPTunnelTimeout(timeoutMs);
  return client;
}

// What one fetch came to, run on a thread of its own: a fetch that does not
// end within `bound` is cut off so that the test ends, and fails.
struct Outcome {
  bool inTime = false;
  bool result = true;
  milliseconds elapsed{0};
};

Outcome FetchWithin(THTTPClient& client, const std::string& method, const std::string& url,
                    milliseconds bound, std::atomic<bool>& returned) {
  Outcome outcome;
  const auto start = Clock::now();
  std::thread fetch([&] {
    outcome.result = client.HTTPMethod(method, url);
    outcome.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    returned.store(true);
  });
  outcome.inTime = WaitUntil([&] { return returned.load(); }, bound);
  if (!outcome.inTime) client.Sock().Abort();
  fetch.join();
  return outcome;
}

// ---- the peers ----------------------------------------------------------------

// Waits `ms` as a slow peer does, but no longer once the fetch has ended.
void Late(ScriptPeer& peer, const std::atomic<bool>& returned, int ms) {
  peer.WaitUntil([&returned] { return returned.load(); }, ms);
}

// A proxy that grants the CONNECT and then sends one more header line of
// its answer every `lineMs`, never the empty line that would end it; more
// lines than the client reads of an answer.
ScriptServer::Script TricklingTunnel(const std::atomic<bool>& returned, int lineMs) {
  return [&returned, lineMs](ScriptPeer& peer) {
    if (peer.ReadHead().empty()) return;
    if (!peer.Send("HTTP/1.1 200 Connection established\r\n")) return;
    for (int i = 0; i < 400 && !returned.load(); ++i) {
      Late(peer, returned, lineMs);
      if (!peer.Send("X-Pad-" + std::to_string(i) + ": x\r\n")) return;
    }
  };
}

// The answer to the HTTP request behind a SOCKS road, late as well.
void LateHttpAnswer(ScriptPeer& peer, const std::atomic<bool>& returned, int lateMs) {
  if (peer.ReadHead().empty()) return;
  Late(peer, returned, lateMs);
  peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// A SOCKS5 server that asks for a user name and password and sends each
// answer of the negotiation `lateMs` after its question, the reply to the
// CONNECT in four pieces with the same pause before each: six waits of the
// client in all.
//
//   greeting   05 02 00 02           -> 05 02
//   auth       01 01 'u' 01 'p'      -> 01 00
//   request    05 01 00 01 ip4 port  -> 05 00 00 03 | 09 | "localhost" | 00 50
ScriptServer::Script LateSocks5(const std::atomic<bool>& returned, int lateMs) {
  return [&returned, lateMs](ScriptPeer& peer) {
    const std::string greeting = peer.Read(2);
    if (greeting.size() != 2) return;
    peer.Read(static_cast<unsigned char>(greeting[1]));
    Late(peer, returned, lateMs);
    if (!peer.Send(std::string("\x05\x02", 2))) return;
    peer.Read(5);  // 01 01 'u' 01 'p'
    Late(peer, returned, lateMs);
    if (!peer.Send(std::string("\x01\x00", 2))) return;
    if (peer.Read(10).size() != 10) return;
    for (const std::string& piece : {std::string("\x05\x00\x00\x03", 4), std::string("\x09", 1),
                                     std::string("localhost"), std::string("\x00\x50", 2)}) {
      Late(peer, returned, lateMs);
      if (!peer.Send(piece)) return;
    }
    LateHttpAnswer(peer, returned, lateMs);
  };
}

// A SOCKS4 server that grants the CONNECT `lateMs` after the request.
//
//   request  04 01 port ip4 'u' 00  -> 00 5a 00 00 00 00 00 00
ScriptServer::Script LateSocks4(const std::atomic<bool>& returned, int lateMs) {
  return [&returned, lateMs](ScriptPeer& peer) {
    if (peer.Read(8).size() != 8 || peer.ReadUntil(std::string_view("\0", 1)).empty()) return;
    Late(peer, returned, lateMs);
    if (!peer.Send(std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8))) return;
    LateHttpAnswer(peer, returned, lateMs);
  };
}

// ---- the proxy roads ------------------------------------------------------------

enum class Road { Tunnel, Socks5, Socks4 };

struct RoadRow {
  const char* name;
  Road road;
  std::int32_t timeoutMs;
  std::int32_t deadlineMs;
  int stepMs;  // the pause before each answer: under the timeout
  // Without the deadline over every wait the fetch lasts at least this
  // long; 0 for a road whose few waits could not outlast it even then.
  int heldMs;
};

class SlowRoad : public testing::TestWithParam<RoadRow> {};

TEST_P(SlowRoad, FetchEndsWithinItsDeadline) {
  const RoadRow& row = GetParam();
  std::atomic<bool> returned{false};
  ScriptServer server(row.road == Road::Tunnel   ? TricklingTunnel(returned, row.stepMs)
                      : row.road == Road::Socks5 ? LateSocks5(returned, row.stepMs)
                                                 : LateSocks4(returned, row.stepMs));
  auto client = MakeClient(row.timeoutMs, row.deadlineMs);
  std::string url = "http://127.0.0.1:9/";
  if (row.road == Road::Tunnel) {
    client->SetProxyHost("127.0.0.1");
    client->SetProxyPort(server.PortText());
    url = "https://secure.invalid/";
  } else {
    client->Sock().SetSocksIP("127.0.0.1");
    client->Sock().SetSocksPort(server.PortText());
    client->Sock().SetSocksType(row.road == Road::Socks5 ? TSocksType::ST_Socks5
                                                         : TSocksType::ST_Socks4);
    client->Sock().SetSocksUsername("u");
    client->Sock().SetSocksPassword("p");
  }

  const milliseconds bound = milliseconds(row.deadlineMs) + kMargin;
  if (row.heldMs > 0) {
    ASSERT_LT(bound, milliseconds(row.heldMs)) << "the bound must tell the fault apart";
  }
  const Outcome outcome = FetchWithin(*client, "GET", url, bound, returned);

  EXPECT_TRUE(outcome.inTime) << "still running after " << bound.count() << " ms";
  EXPECT_FALSE(outcome.result);
  if (outcome.inTime) {
    EXPECT_EQ(client->Sock().LastError(), WSAETIMEDOUT) << client->Sock().LastErrorDesc();
  }
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
  // The step timeouts are the caller's again.
  EXPECT_EQ(client->Sock().SocksTimeout(), row.timeoutMs);
  EXPECT_EQ(client->Sock().HTTPTunnelTimeout(), row.timeoutMs);
  EXPECT_EQ(client->Sock().ConnectionTimeout(), row.timeoutMs);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SlowRoad,
    testing::Values(
        // 256 answer lines 80 ms apart: twenty seconds.
        RoadRow{"TunnelTricklesHeaderLines", Road::Tunnel, 100, 300, 80, 20000},
        // Six waits of 900 ms in the negotiation alone.
        RoadRow{"Socks5AnswersEachStepLate", Road::Socks5, 1000, 1000, 900, 5400},
        // One wait in the negotiation, then the late HTTP answer.
        RoadRow{"Socks4AnswersLate", Road::Socks4, 1000, 1000, 900, 0}),
    RowName<RoadRow>);

// ---- a body the server never reads ----------------------------------------------

constexpr std::size_t kBodySize = 8u * 1024u * 1024u;

// Takes the connection (with a small receive buffer, so that the client's
// send stalls soon) and reads nothing until the fetch has ended.
void NeverRead(ScriptPeer& peer, const std::atomic<bool>& returned) {
  peer.WaitUntil([&returned] { return returned.load(); }, 60000);
}

void ShrinkReceiveBuffer(ScriptPeer& peer) {
  const int size = 4096;
  ::setsockopt(peer.Handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

Outcome PostToDeafServer(THTTPClient& client, const std::string& url, std::atomic<bool>& returned) {
  client.Document().Bytes().assign(kBodySize, 'b');
  return FetchWithin(client, "POST", url, milliseconds(client.ExchangeDeadline()) + kMargin,
                     returned);
}

TEST(DeafServer, PlainBodyWriteEndsWithinTheDeadline) {
  std::atomic<bool> returned{false};
  ScriptServer server([&returned](ScriptPeer& peer) {
    ShrinkReceiveBuffer(peer);
    NeverRead(peer, returned);
  });
  auto client = MakeClient(1000, 3000);
  const Outcome outcome = PostToDeafServer(*client, server.Url("/"), returned);
  EXPECT_TRUE(outcome.inTime) << "the write was still waiting";
  EXPECT_FALSE(outcome.result);
  if (outcome.inTime) {
    EXPECT_EQ(client->Sock().LastError(), WSAETIMEDOUT) << client->Sock().LastErrorDesc();
  }
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
}

#ifdef ZENTRELIX_WITH_OPENSSL
TEST(DeafServer, TlsBodyWriteEndsWithinTheDeadline) {
  const zentrelix::test::TestPki pki;
  std::atomic<bool> returned{false};
  ScriptServer server([&returned, &pki](ScriptPeer& peer) {
    ShrinkReceiveBuffer(peer);
    zentrelix::test::TlsPeer tls(peer, pki.Server());
    if (!tls.Handshake()) return;
    NeverRead(peer, returned);
  });
  auto client = MakeClient(1000, 3000);
  client->Sock().SSL()->SetCertCAFile(pki.CaFile());
  const Outcome outcome =
      PostToDeafServer(*client, "https://localhost:" + server.PortText() + "/", returned);
  // The secure layer's own limit of a write (NonblockSendTimeout, 15 s)
  // is far beyond the deadline.
  EXPECT_TRUE(outcome.inTime) << "the write was still waiting";
  EXPECT_FALSE(outcome.result);
  if (outcome.inTime) {
    EXPECT_EQ(client->Sock().LastError(), WSAETIMEDOUT) << client->Sock().LastErrorDesc();
  }
  EXPECT_EQ(client->Sock().Socket(), kInvalidSocket);
}
#endif

}  // namespace
