#include "gateway/gateway.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include "gateway/proxyrequest.h"
#include "gateway/socksgreeting.h"
#include "net/socket/base64.h"
#include "server/servercore.h"

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MarkFailed(TUpstreamHealth& health) {
  if (health.FailsInRow.fetch_add(1) + 1 < kGatewayFallAfter) return;
  health.FailsInRow.store(0);
  const int falls = std::min(health.Falls.fetch_add(1), 16);
  const std::int64_t backoff = std::min(kGatewayFirstBackoffMs << falls, kGatewayMaxBackoffMs);
  health.DownUntilMs.store(NowMs() + backoff);
}

void MarkServed(TUpstreamHealth& health) {
  health.FailsInRow.store(0);
  health.Falls.store(0);
}

std::uint8_t SocksReplyFor(const TDialResult& dial, bool anyUpstream) {
  if (!anyUpstream) return kSocksReplyGeneralFailure;
  switch (dial.Failure) {
    case DialFailure::TimedOut:
      return kSocksReplyTtlExpired;
    case DialFailure::Refused:
      return kSocksReplyConnectionRefused;
    case DialFailure::Negotiation:
    case DialFailure::None:
      break;
  }
  // The upstream's own SOCKS refusal says the target's fate best.
  if (dial.Code > 0 && dial.Code <= kSocksReplyAddressNotSupported)
    return static_cast<std::uint8_t>(dial.Code);
  return kSocksReplyHostUnreachable;
}

// Every dial a client may cost, and the answer written after them.
std::int32_t DialsDeadlineMs(const TGatewayOptions& options) {
  return kGatewayDialMs * (options.Retries + 1) + kGatewayHandshakeMs;
}

// The SOCKS5 front, one client connection top-down.
TServerTask ServeSocks(TGateway& gateway, TServerConnection& conn) {
  std::string in;
  const auto more = [&]() { return conn.ReadSome(in); };
  TSocksGreeting greeting;
  while ((greeting = ReadSocksGreeting(in)).State == SocksReadState::Incomplete) {
    if (in.size() > kGatewaySocksHandshakeCap || !co_await more()) co_return;
  }
  if (greeting.State == SocksReadState::Bad) co_return;
  in.erase(0, greeting.Consumed);
  const bool auth = !gateway.Options().AuthUser.empty();
  if ((auth && !greeting.OffersUserPass) || (!auth && !greeting.OffersNoAuth)) {
    co_await conn.WriteAll(std::string_view("\x05\xff", 2));
    co_return;
  }
  if (auth) {
    if (!co_await conn.WriteAll(std::string_view("\x05\x02", 2))) co_return;
    TSocksUserPass pass;
    while ((pass = ReadSocksUserPass(in)).State == SocksReadState::Incomplete) {
      if (in.size() > kGatewaySocksHandshakeCap || !co_await more()) co_return;
    }
    if (pass.State == SocksReadState::Bad) co_return;
    in.erase(0, pass.Consumed);
    const bool admitted = gateway.Admits(pass.User, pass.Password);
    if (!co_await conn.WriteAll(admitted ? std::string_view("\x01\x00", 2)
                                         : std::string_view("\x01\x01", 2)) ||
        !admitted)
      co_return;
  } else {
    if (!co_await conn.WriteAll(std::string_view("\x05\x00", 2))) co_return;
  }
  TSocksRequest request;
  while ((request = ReadSocksRequest(in)).State == SocksReadState::Incomplete) {
    if (in.size() > kGatewaySocksHandshakeCap || !co_await more()) co_return;
  }
  if (request.State == SocksReadState::Bad) co_return;
  in.erase(0, request.Consumed);
  if (request.Refusal != kSocksReplySucceeded) {
    co_await conn.WriteAll(SocksReply(request.Refusal));
    co_return;
  }

  // The dials have their own time, whatever the greeting took of its own.
  conn.SetDeadline(DialsDeadlineMs(gateway.Options()));
  TGatewayDial dial;
  const std::string host = request.Host;
  const std::string port = std::to_string(request.Port);
  co_await conn.Offload([&] { dial = gateway.Dial(host, port); });
  if (dial.Result.Fd < 0) {
    co_await conn.WriteAll(SocksReply(SocksReplyFor(dial.Result, !dial.Tried.empty())));
    co_return;
  }
  const std::string reply = SocksReply(kSocksReplySucceeded);
  if (!co_await conn.WriteAll(reply)) {
    ::close(dial.Result.Fd);
    co_return;
  }
  conn.SetDeadline(-1);
  co_await conn.Relay(dial.Result.Fd, std::move(in), std::move(dial.Result.Leftover),
                      kGatewayTunnelIdleMs);
}

std::string_view StatusReason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 407:
      return "Proxy Authentication Required";
    case 431:
      return "Request Header Fields Too Large";
    case 502:
      return "Bad Gateway";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

std::string StatusAnswer(int status) {
  std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusReason(status)) + "\r\n";
  if (status == 407) answer += "Proxy-Authenticate: Basic realm=\"zentrelix\"\r\n";
  answer += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return answer;
}

// The HTTP front, one client connection top-down.
TServerTask ServeHttp(TGateway& gateway, TServerConnection& conn) {
  std::string in;
  TProxyRequest request;
  while ((request = ReadProxyRequest(in)).State == ProxyReadState::Incomplete) {
    if (!co_await conn.ReadSome(in)) co_return;
  }
  int refusal = request.State == ProxyReadState::Refused ? request.Status : 0;
  if (refusal == 0 && !gateway.AdmitsBasic(ProxyBasicCredential(request))) refusal = 407;
  if (refusal != 0) {
    // What the client still sends is read until it closes or the deadline
    // comes: a close with its bytes unread would reset the connection and
    // could cost the client the answer.
    const std::string answer = StatusAnswer(refusal);
    if (!co_await conn.WriteAll(answer)) co_return;
    conn.ShutdownSend();
    std::string dropped;
    while (co_await conn.ReadSome(dropped)) dropped.clear();
    co_return;
  }
  in.erase(0, request.Consumed);

  // The dials have their own time, whatever the greeting took of its own.
  conn.SetDeadline(DialsDeadlineMs(gateway.Options()));
  TGatewayDial dial;
  co_await conn.Offload([&] {
    dial = gateway.Dial(request.Host, request.Port, request.Tunnel() ? nullptr : &request);
  });
  if (dial.Result.Fd < 0) {
    const std::string answer =
        StatusAnswer(dial.Result.Failure == DialFailure::TimedOut ? 504 : 502);
    co_await conn.WriteAll(answer);
    co_return;
  }
  std::string toUpstream;
  if (request.Tunnel()) {
    if (!co_await conn.WriteAll("HTTP/1.1 200 Connection established\r\n\r\n")) {
      ::close(dial.Result.Fd);
      co_return;
    }
    toUpstream = std::move(in);
  } else {
    toUpstream = dial.HeadSent ? std::move(in) : OriginRequestHead(request) + in;
  }
  conn.SetDeadline(-1);
  co_await conn.Relay(dial.Result.Fd, std::move(toUpstream), std::move(dial.Result.Leftover),
                      kGatewayTunnelIdleMs);
}

// Every byte is compared, so that the time taken tells nothing of where a
// guess went wrong.
bool SameBytes(std::string_view a, std::string_view b) {
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^
                                  static_cast<unsigned char>(i < b.size() ? b[i] : '\0'));
  return diff == 0;
}

TServerOptions CoreOptions(const TGatewayOptions& options, const TGatewayListen& listen) {
  TServerOptions core;
  core.IP = listen.IP;
  core.Port = listen.Port;
  core.MaxConnections = options.MaxClients;
  core.ConnectionDeadlineMs = kGatewayHandshakeMs;
  core.Threads = options.Threads;
  core.OffloadThreads = kGatewayDialThreads;
  return core;
}

}  // namespace

TGateway::TGateway(TGatewayOptions options)
    : FOptions(std::move(options)),
      FSelector(MakeSelector(FOptions.Rotate)),
      FPool(std::make_shared<TPoolState>()) {
  if (!FSelector) throw std::invalid_argument("unknown rotation " + FOptions.Rotate);
  if (!FOptions.AuthUser.empty())
    FBasic = Base64Encode(FOptions.AuthUser + ":" + FOptions.AuthPassword);
}

TGateway::~TGateway() { Stop(); }

void TGateway::SetPool(std::vector<TUpstream> upstreams) {
  auto state = std::make_shared<TPoolState>();
  state->Upstreams = std::move(upstreams);
  for (std::size_t i = 0; i < state->Upstreams.size(); ++i)
    state->Health.push_back(std::make_unique<TUpstreamHealth>());
  const std::lock_guard<std::mutex> lock(FPoolLock);
  FPool = std::move(state);
}

std::shared_ptr<const TPoolState> TGateway::Pool() const {
  const std::lock_guard<std::mutex> lock(FPoolLock);
  return FPool;
}

bool TGateway::Admits(std::string_view user, std::string_view password) const {
  if (FOptions.AuthUser.empty()) return true;
  const bool userOk = SameBytes(user, FOptions.AuthUser);
  const bool passOk = SameBytes(password, FOptions.AuthPassword);
  return userOk && passOk;
}

bool TGateway::AdmitsBasic(std::string_view credential) const {
  return FOptions.AuthUser.empty() || SameBytes(credential, FBasic);
}

TGatewayDial TGateway::Dial(const std::string& host, const std::string& port,
                            const TProxyRequest* forward) {
  TGatewayDial dial;
  dial.Result.Failure = DialFailure::Refused;
  const std::shared_ptr<const TPoolState> pool = Pool();
  const std::size_t count = pool->Upstreams.size();
  std::vector<bool> eligible(count);
  for (int attempt = 0; attempt <= FOptions.Retries; ++attempt) {
    const std::int64_t now = NowMs();
    for (std::size_t i = 0; i < count; ++i) {
      eligible[i] = std::find(dial.Tried.begin(), dial.Tried.end(), i) == dial.Tried.end() &&
                    pool->Health[i]->DownUntilMs.load() <= now;
    }
    std::optional<std::size_t> pick = FSelector->Pick(eligible);
    if (!pick && dial.Tried.empty()) {
      // Every upstream is out of rotation: the one whose back-off ends
      // first is tried rather than refusing the client outright.
      std::int64_t soonest = INT64_MAX;
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t until = pool->Health[i]->DownUntilMs.load();
        if (until < soonest) {
          soonest = until;
          pick = i;
        }
      }
    }
    if (!pick) break;
    dial.Tried.push_back(*pick);
    const TUpstream& upstream = pool->Upstreams[*pick];
    dial.HeadSent = forward != nullptr && upstream.Kind == ProxyKind::HTTP;
    if (dial.HeadSent) {
      const std::string credential = upstream.User.empty()
                                         ? std::string()
                                         : Base64Encode(upstream.User + ":" + upstream.Password);
      dial.Result = ForwardThroughHttp(upstream, UpstreamRequestHead(*forward, credential),
                                       !HasBody(*forward), kGatewayDialMs);
    } else {
      dial.Result = DialUpstream(upstream, host, port, kGatewayDialMs);
    }
    if (dial.Result.Fd >= 0) {
      MarkServed(*pool->Health[*pick]);
      break;
    }
    MarkFailed(*pool->Health[*pick]);
  }
  return dial;
}

bool TGateway::Start() {
  if (FOptions.Socks) {
    FSocks = std::make_unique<TServerCore>(
        CoreOptions(FOptions, *FOptions.Socks),
        [this](TServerConnection& conn) { return ServeSocks(*this, conn); });
    if (!FSocks->Start()) {
      FErrorText = FSocks->ErrorText();
      FSocks.reset();
      return false;
    }
  }
  if (FOptions.Http) {
    FHttp = std::make_unique<TServerCore>(
        CoreOptions(FOptions, *FOptions.Http),
        [this](TServerConnection& conn) { return ServeHttp(*this, conn); });
    if (!FHttp->Start()) {
      FErrorText = FHttp->ErrorText();
      FHttp.reset();
      Stop();
      return false;
    }
  }
  return true;
}

void TGateway::Stop() {
  if (FSocks) FSocks->Stop();
  if (FHttp) FHttp->Stop();
}

std::int32_t TGateway::HttpPort() const { return FHttp ? FHttp->LocalPort() : 0; }

const std::string& TGateway::HttpIP() const {
  static const std::string none;
  return FHttp ? FHttp->LocalIP() : none;
}

std::int32_t TGateway::SocksPort() const { return FSocks ? FSocks->LocalPort() : 0; }

const std::string& TGateway::SocksIP() const {
  static const std::string none;
  return FSocks ? FSocks->LocalIP() : none;
}
