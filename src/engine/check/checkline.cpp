#include "engine/check/checkline.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <span>

#include "common/ascii.h"
#include "common/iptext.h"
#include "common/runconfig.h"
#include "common/text.h"
#include "engine/check/bodytext.h"
#include "engine/check/checklimits.h"
#include "engine/check/judge.h"
#include "engine/check/proxyline.h"
#include "net/http/httpclient.h"
#include "net/http/judgecheck.h"
#include "net/http/textutil.h"
#include "net/socket/sockapi.h"
#include "net/socket/sockerrors.h"
#include "net/socket/tcpblocksocket.h"

namespace {

using Clock = std::chrono::steady_clock;

int DeadlineFor(int timeoutMs) {
  return timeoutMs > INT_MAX / kCheckDeadlineTimeouts ? INT_MAX
                                                      : timeoutMs * kCheckDeadlineTimeouts;
}

void SelectKind(THTTPClient& client, const ProxyTarget& proxy, ProxyKind kind) {
  auto& sock = client.Sock();
  switch (kind) {
    case ProxyKind::SOCKS5:
      sock.SetSocksType(TSocksType::ST_Socks5);
      break;
    case ProxyKind::SOCKS4:
      sock.SetSocksType(TSocksType::ST_Socks4);
      break;
    case ProxyKind::HTTP:
      // The next line restores the SOCKS settings; the SOCKS type left behind
      // has no effect while SocksIP is empty.
      client.SetProxyHost(proxy.Host);
      client.SetProxyPort(proxy.Port);
      sock.SetSocksIP("");
      sock.SetSocksPort("");
      break;
  }
}

// Every wait of a fetch stays bounded whatever the run was given, and an
// "https" fetch follows the run's certificate rules.
void SetCheckTimeouts(const RunConfig& config, THTTPClient& client) {
  const int timeoutMs = std::max(config.TimeoutMs, kCheckMinTimeoutMs);
  client.SetTimeout(timeoutMs);
  client.SetExchangeDeadline(DeadlineFor(timeoutMs));
  client.Sock().SetSocksTimeout(timeoutMs);
  // Without it an unanswered SYN holds the worker for the system's two minutes.
  // It bounds a TLS handshake as well.
  client.Sock().SetConnectionTimeout(timeoutMs);
  // A proxy's answer to CONNECT is awaited as long as any other answer.
  client.Sock().SetHTTPTunnelTimeout(timeoutMs);
  client.Sock().SSL()->SetVerifyCert(config.VerifyCert);
  client.Sock().SSL()->SetCertCAFile(config.CAFile);
}

// Empties what an earlier exchange left in the client, so that none of it is
// sent again and the next fetch opens a new connection.
void PrepareAttempt(THTTPClient& client) {
  client.Sock().CloseSocket();
  client.SetMimeType("application/x-www-form-urlencoded");
  client.Document().Clear();
  client.Headers().clear();
  client.Cookies().clear();
}

int ElapsedMs(Clock::time_point from, Clock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// Failures of this machine, not of the proxy: no descriptor, no local port,
// no memory or buffer space for a new connection.
bool IsOurSideFailure(int error) {
  return error == WSAEMFILE || error == WSAEADDRNOTAVAIL || error == WSAENOBUFS;
}

// However long our side stays short, a kind's attempts end: a machine that
// can't make one connection in this many tries is not going to.
constexpr int kOurSideRetries = 200;

// A timed-out fetch is made again at most this many times for want of a
// processor: each costs a whole timeout, and the gate has long since let
// the load down by then.
constexpr int kStarvedRetries = 8;

// A fetch that timed out while its worker waited for a processor for a
// quarter of the timeout or more: the deadline may have passed for our
// sake, the request sent late or the whole fetch's time spent waiting.
bool Starved(std::int64_t waitedNs, int timeoutMs) {
  return waitedNs >= static_cast<std::int64_t>(timeoutMs) * 1'000'000 / 4;
}

bool IsSecureUrl(const std::string& url) { return UpperAsciiText(SplitUrl(url).Scheme) == "HTTPS"; }

// What one attempt showed beyond the client's own state: whether the TCP
// connect to the proxy was made, which tells a dead proxy from a silent one.
struct AttemptTrace {
  bool Connected = false;
  std::string EntryIp;  // the address that connect reached
};

// Watches the client's connects while it lives; the client is left without
// a watch afterwards, so the trace is never written once it is gone.
//
// The entry address is the peer of the TCP connection itself. Through SOCKS
// or a tunnel the socket's remote address names the target once the
// negotiation is done, which would file a proxy under the test site's or
// the judge's address.
class ConnectWatch {
 public:
  ConnectWatch(THTTPClient& client, AttemptTrace& trace) : FSock(client.Sock()) {
    FSock.SetOnStatus([&trace](TBlockSocket* sender, THookSocketReason reason, const std::string&) {
      if (reason == THookSocketReason::HR_Connect && sender->LastError() == 0) {
        trace.Connected = true;
        trace.EntryIp = SockAddrToIP(sender->RemoteSin());
      }
    });
  }
  ~ConnectWatch() { FSock.SetOnStatus(nullptr); }
  ConnectWatch(const ConnectWatch&) = delete;
  ConnectWatch& operator=(const ConnectWatch&) = delete;

 private:
  TTCPBlockSocket& FSock;
};

struct Failure {
  FailReason Reason;
  int Status = 0;
  std::string Error;
};

std::string SocketErrorText(const TTCPBlockSocket& sock) {
  return std::to_string(sock.LastError()) + " " + sock.LastErrorDesc();
}

Failure CredentialsRefused(bool hasCredentials, int status, std::string error) {
  return {hasCredentials ? FailReason::AuthFailed : FailReason::AuthRequired, status,
          std::move(error)};
}

// An HTTP proxy's own status that says no to the credentials, the same on
// both roads (its answer to the GET of an http address, and to the CONNECT
// of an https one): 407, and 401 to a request that carried credentials,
// which some proxies send for a wrong password.
bool RefusesCredentials(int status, bool hasCredentials) {
  return status == 407 || (status == 401 && hasCredentials);
}

// The proxy's own refusal in its protocol, when there was one.
std::optional<Failure> ProxyRefusal(const TTCPBlockSocket& sock, ProxyKind kind,
                                    bool hasCredentials) {
  if (kind == ProxyKind::HTTP) {
    const int status = sock.HTTPTunnelStatus();
    if (status == 0 || sock.HTTPTunnel()) return std::nullopt;
    std::string error = "status " + std::to_string(status) + " to CONNECT";
    if (RefusesCredentials(status, hasCredentials))
      return CredentialsRefused(hasCredentials, status, std::move(error));
    return Failure{FailReason::ProxyRefused, status, std::move(error)};
  }
  switch (sock.SocksRefusal()) {
    case TSocksRefusal::None:
      break;
    case TSocksRefusal::NoMethod:
      return CredentialsRefused(hasCredentials, 0, "no authentication method accepted");
    case TSocksRefusal::AuthRejected:
      return Failure{FailReason::AuthFailed, 0, "user name and password rejected"};
    case TSocksRefusal::CredentialsTooLong:
      return Failure{FailReason::AuthFailed, 0,
                     "user name or password over 255 bytes, too long for SOCKS5"};
    case TSocksRefusal::BadReply:
      return Failure{FailReason::BadAnswer, 0, "not a SOCKS answer"};
    case TSocksRefusal::ReplyCode:
      return Failure{FailReason::ProxyRefused, sock.SocksLastError(),
                     std::string(kind == ProxyKind::SOCKS5 ? "SOCKS5" : "SOCKS4") + " reply " +
                         std::to_string(sock.SocksLastError())};
  }
  return std::nullopt;
}

// Why a fetch that did not end in a whole answer failed, `elapsedMs` after
// its connect began.
Failure BrokenFetch(THTTPClient& client, const AttemptTrace& trace, ProxyKind kind,
                    bool hasCredentials, int elapsedMs) {
  const TTCPBlockSocket& sock = client.Sock();
  const int error = sock.LastError();
  if (!trace.Connected) {
    return {error == WSAECONNREFUSED ? FailReason::Refused : FailReason::Unreachable, 0,
            SocketErrorText(sock)};
  }
  if (auto refusal = ProxyRefusal(sock, kind, hasCredentials)) return std::move(*refusal);
  if (error == WSASYSNOTREADY && sock.SSL()->LastError() != 0)
    return {FailReason::TlsFailed, 0, sock.SSL()->LastErrorDesc()};
  switch (error) {
    case 0:
      return {FailReason::BadAnswer, 0, "an answer that is not HTTP, or over its caps"};
    case WSAETIMEDOUT:
      // The socket's own words would read as a connect that failed.
      return {FailReason::Timeout, 0,
              "connected; no complete answer within " + std::to_string(elapsedMs) + " ms"};
    case WSAENOBUFS:
      return {FailReason::BadAnswer, 0, SocketErrorText(sock)};
    default:
      return {FailReason::Closed, 0, SocketErrorText(sock)};
  }
}

// Why a whole answer was not good.
Failure RefusedAnswer(THTTPClient& client, ProxyKind kind, bool hasCredentials, bool judged) {
  const int status = client.ResultCode();
  if (status == 200)
    return {judged ? FailReason::NoEcho : FailReason::NoMarker, status,
            judged ? "not a judge page" : "marker not found"};
  std::string error = "status " + std::to_string(status);
  // Only an HTTP proxy's own GET can be answered by the proxy asking for
  // credentials; through SOCKS or a tunnel the status is the site's.
  const bool proxyAnswered = kind == ProxyKind::HTTP && !client.Sock().HTTPTunnel();
  if (proxyAnswered && RefusesCredentials(status, hasCredentials))
    return CredentialsRefused(hasCredentials, status, std::move(error));
  return {FailReason::BadStatus, status, std::move(error)};
}

// A record of a kind that was not good.
CheckRecord NotGood(const std::string& line, ProxyKind kind, Failure failure) {
  CheckRecord record;
  record.Line = line;
  record.Kind = kind;
  record.Attempt = 0;  // none made until the caller says otherwise
  record.Reason = failure.Reason;
  record.Status = failure.Status;
  record.Error = std::move(failure.Error);
  return record;
}

// Where the record's entry and exit addresses are, with the run's
// databases.
void Locate(const geo::Places* places, CheckRecord& record) {
  if (places == nullptr) return;
  record.EntryPlace = places->Lookup(record.EntryIp);
  record.ExitPlace = places->Lookup(record.ExitIp);
}

// The address of the proxy's host: the one its connect reached, else the
// host when it is an address.
std::string EntryAddress(const AttemptTrace& trace, THTTPClient& client, ProxyKind kind) {
  if (!trace.EntryIp.empty()) return trace.EntryIp;
  const std::string& host = kind == ProxyKind::HTTP ? client.ProxyHost() : client.Sock().SocksIP();
  return IsIPv4Literal(host) || IsIPv6Literal(host) ? host : std::string();
}

// The kinds a mode tries, in order.
std::span<const ProxyKind> KindsOfMode(CheckMode mode) {
  static constexpr ProxyKind kAll[] = {ProxyKind::SOCKS5, ProxyKind::SOCKS4, ProxyKind::HTTP};
  static constexpr ProxyKind kHttp[] = {ProxyKind::HTTP};
  static constexpr ProxyKind kSocks4[] = {ProxyKind::SOCKS4};
  static constexpr ProxyKind kSocks5[] = {ProxyKind::SOCKS5};
  static constexpr ProxyKind kSocks45[] = {ProxyKind::SOCKS5, ProxyKind::SOCKS4};
  switch (mode) {
    case CheckMode::ALL:
      return kAll;
    case CheckMode::HTTP:
      return kHttp;
    case CheckMode::SOCKS4:
      return kSocks4;
    case CheckMode::SOCKS5:
      return kSocks5;
    case CheckMode::SOCKS45:
      return kSocks45;
  }
  return {};
}

// A whole 200 answer to a fetch without a proxy.
struct DirectPage {
  std::string Body;
  std::string CheckHeader;  // our judge's check header, "" without one
};

void GoDirect(const RunConfig& config, THTTPClient& client) {
  SetCheckTimeouts(config, client);
  client.SetProxyHost("");
  client.SetProxyPort("");
  client.SetProxyUser("");
  client.SetProxyPass("");
  client.Sock().SetSocksIP("");
  client.Sock().SetSocksPort("");
}

// One attempt at `url` without a proxy (GoDirect first).
std::optional<DirectPage> FetchDirect(THTTPClient& client, const std::string& url) {
  PrepareAttempt(client);
  if (!client.HTTPMethod("GET", url) || client.ResultCode() != 200) return std::nullopt;
  return DirectPage{std::string(client.Document().Remaining()),
                    JudgeCheckHeaderOf(client.Headers())};
}

// A judge answers when a fetch without a proxy brings an echo; one that
// names an address is tried for until the attempts run out. The fetch
// carries a check token, so that our own judge shows itself by its check.
std::optional<JudgeSite> ProbeJudge(const RunConfig& config, const std::atomic<bool>& running,
                                    THTTPClient& client, const std::string& url) {
  std::optional<JudgeSite> site;
  for (int attempt = 0; attempt < config.Attempts && running.load(); ++attempt) {
    const std::string token = NewJudgeCheckToken();
    const std::optional<DirectPage> page = FetchDirect(client, WithJudgeCheck(url, token));
    if (!page) continue;
    const JudgeEcho echo = ReadJudgePage(page->Body);
    if (!echo.Parsed) continue;
    site = JudgeSite{
        url, ExitAddress(echo),
        VerifyJudgeCheck(token, page->CheckHeader, page->Body) == JudgeCheckVerdict::Intact};
    if (!site->OwnAddress.empty()) break;
  }
  return site;
}

// The test page as the site sends it, for the integrity check. A page that
// reads as a judge's echo may be our own judge, which a second fetch with
// a check token tells; other sites never see a token.
void ProbeTestPage(const RunConfig& config, const std::atomic<bool>& running, THTTPClient& client,
                   JudgesFound& found) {
  const std::string& url = config.TestUrl;
  for (int attempt = 0; attempt < config.Attempts && running.load(); ++attempt) {
    std::optional<DirectPage> page = FetchDirect(client, url);
    if (!page) continue;
    if (ReadJudgePage(page->Body).Parsed) {
      const std::string token = NewJudgeCheckToken();
      const std::optional<DirectPage> checked = FetchDirect(client, WithJudgeCheck(url, token));
      if (checked && VerifyJudgeCheck(token, checked->CheckHeader, checked->Body) ==
                         JudgeCheckVerdict::Intact) {
        found.TestIsOurs = true;
        return;
      }
    }
    found.TestPage = std::move(page->Body);
    return;
  }
}

// Whether a 200 answer's body is the one the site sent: our judge's check
// where there is one, else the page fetched without a proxy.
bool BodyIntact(const JudgesFound& probe, bool ours, const std::string& token,
                const THTTPClient& client, std::string_view body) {
  if (ours) {
    return VerifyJudgeCheck(token, JudgeCheckHeaderOf(client.Headers()), body) ==
           JudgeCheckVerdict::Intact;
  }
  return !probe.TestPage || body == *probe.TestPage;
}

Failure StoppedFailure() { return {FailReason::Stopped, 0, "the run was stopped"}; }

// Points the client at the line's proxy: SOCKS until a kind says HTTP.
[[gnu::noinline]] void PointAtProxy(const RunConfig& config, THTTPClient& client,
                                    const ProxyTarget& proxy) {
  auto& sock = client.Sock();
  SetCheckTimeouts(config, client);
  client.SetProxyHost("");
  client.SetProxyPort("");
  sock.SetSocksIP(proxy.Host);
  sock.SetSocksPort(proxy.Port);
  // Every line sets its own credentials, none when it has none: the next
  // line must never be sent with this one's. The SOCKS4 user id is the user.
  client.SetProxyUser(proxy.User);
  client.SetProxyPass(proxy.Password);
  sock.SetSocksUsername(proxy.User);
  sock.SetSocksPassword(proxy.Password);
}

// The steps of a check that hold records and texts but not the fetch are
// kept out of line (gnu::noinline): their frames are then never on a
// worker's stack while it waits in a fetch, and each of thousands of
// workers touches a page of stack less.

// Where one fetch goes. Each fetch goes to the next judge that answered at
// the start, and to our own judge with a token of its own: a page cached
// for another fetch does not pass.
struct FetchTarget {
  const JudgeSite* Site = nullptr;  // null without a judge
  bool Ours = false;
  std::string Token;  // "" unless ours
  std::string Url;
};

[[gnu::noinline]] FetchTarget ChooseTarget(const LineCheck& check) {
  const JudgesFound& found = check.Found;
  FetchTarget target;
  if (!found.Judges.empty()) {
    const unsigned next = found.NextJudge.fetch_add(1, std::memory_order_relaxed);
    target.Site = &found.Judges[next % found.Judges.size()];
  }
  target.Ours = target.Site != nullptr ? target.Site->Ours : found.TestIsOurs;
  if (target.Ours) target.Token = NewJudgeCheckToken();
  const std::string& address = target.Site != nullptr ? target.Site->Url : check.Config.TestUrl;
  target.Url = target.Ours ? WithJudgeCheck(address, target.Token) : address;
  return target;
}

// One fetch through the proxy, as it ended.
struct Fetched {
  FetchTarget Target;
  // A fetch that did not end normally (cut by the deadline or a receive
  // timeout, aborted, broken off) fails whatever part of a body it read:
  // a marker sent early proves nothing about the rest of the answer.
  bool Complete = false;
  bool TimedOut = false;
  int Error = 0;  // the socket's, as the fetch left it
  Clock::time_point Began;
  int Ms = 0;
  // Nanoseconds the worker waited for a processor during a fetch that
  // timed out; -1 when not known or not timed out.
  std::int64_t WaitedNs = -1;
};

// What a kind's fetches made so far add up to.
struct KindTally {
  int OurSideRetries = 0;
  int StarvedRetries = 0;
  bool EverConnected = false;
  int LastMs = 0;
};

// Whether a fetch failed for our side's sake, not the proxy's, and is to
// be made again: no descriptor, local port or memory here, so the proxy
// was never asked; or a timeout spent waiting for a processor, when the
// proxy may well have answered in time.
bool OurSideToBlame(const LineCheck& check, const AttemptTrace& trace, const Fetched& fetched,
                    KindTally& tally) {
  if (!trace.Connected && !fetched.Complete && IsOurSideFailure(fetched.Error) &&
      tally.OurSideRetries < kOurSideRetries) {
    ++tally.OurSideRetries;
    return true;
  }
  const int timeoutMs = std::max(check.Config.TimeoutMs, kCheckMinTimeoutMs);
  if (fetched.TimedOut && check.Running.load() && tally.StarvedRetries < kStarvedRetries &&
      fetched.WaitedNs >= 0 && Starved(fetched.WaitedNs, timeoutMs)) {
    ++tally.StarvedRetries;
    return true;
  }
  return false;
}

// One fetch to a target of its own, under the pacer. While our side is to
// blame the fetch is made again, with fewer at once, until the machine
// keeps up. False once the check was stopped.
bool FetchUnderPacer(const LineCheck& check, THTTPClient& client, AttemptTrace& trace,
                     KindTally& tally, Fetched& fetched) {
  while (check.Running.load()) {
    // Every fetch is one of its own through the proxy under test. The
    // client would reuse a kept connection for the same target host: in the
    // SOCKS kinds that is the test host for every proxy and kind, so a check
    // could pass through the connection of an earlier proxy or kind; and a
    // proxy that announced its close after the last answer may not have
    // closed yet, so the fetch would go into a connection it no longer
    // reads and fail without ever reaching it.
    PrepareAttempt(client);
    trace = AttemptTrace{};
    fetched = Fetched{};
    fetched.Target = ChooseTarget(check);
    if (!check.Pacer.Enter(check.Running)) break;
    // The connection is closed, so the fetch begins with the connect to the
    // proxy.
    fetched.Began = Clock::now();
    const std::int64_t waitBefore = check.ProcessorWait != nullptr ? check.ProcessorWait() : -1;
    fetched.Complete = client.HTTPMethod("GET", fetched.Target.Url);
    check.Pacer.Leave();
    const Clock::time_point ended = Clock::now();
    fetched.Error = client.Sock().LastError();
    fetched.TimedOut = !fetched.Complete && fetched.Error == WSAETIMEDOUT;
    if (fetched.TimedOut && waitBefore >= 0) fetched.WaitedNs = check.ProcessorWait() - waitBefore;
    fetched.Ms = ElapsedMs(fetched.Began, ended);
    tally.LastMs = fetched.Ms;
    tally.EverConnected = tally.EverConnected || trace.Connected;
    if (trace.Connected) check.Pacer.Connected();
    if (!OurSideToBlame(check, trace, fetched, tally)) return true;
    check.Pacer.OurSideFailed();
    check.Pacer.PauseBeforeRetry(check.Running);
  }
  return false;
}

// The verdict on a fetch: nothing when good (the judge's page in `echo`,
// with a judge), else why not.
std::optional<Failure> JudgeAnswer(const LineCheck& check, THTTPClient& client,
                                   const AttemptTrace& trace, const Fetched& fetched,
                                   ProxyKind kind, bool hasCredentials, JudgeEcho& echo) {
  const bool judged = fetched.Target.Site != nullptr;
  if (!fetched.Complete) {
    return check.Running.load() ? BrokenFetch(client, trace, kind, hasCredentials, fetched.Ms)
                                : StoppedFailure();
  }
  if (client.ResultCode() != 200) return RefusedAnswer(client, kind, hasCredentials, judged);
  const std::string_view body = client.Document().Remaining();
  if (judged) {
    echo = ReadJudgePage(body);
    if (!echo.Parsed) return RefusedAnswer(client, kind, hasCredentials, judged);
  } else if (!MarkerFound(body, check.Config.Marker)) {
    return RefusedAnswer(client, kind, hasCredentials, judged);
  }
  if (!BodyIntact(check.Found, fetched.Target.Ours, fetched.Target.Token, client, body)) {
    return Failure{FailReason::Tampered, 200,
                   fetched.Target.Ours ? "the judge's check does not match the page"
                                       : "the page differs from the one fetched without a proxy"};
  }
  return std::nullopt;
}

// The record of the fetch that proved a kind good.
CheckRecord GoodRecord(const THTTPClient& client, const std::string& line, ProxyKind kind,
                       int attempt, const Fetched& fetched, const JudgeEcho& echo) {
  CheckRecord found;
  found.Line = line;
  found.Kind = kind;
  found.Attempt = attempt;
  found.LatencyMs = fetched.Ms;
  const Clock::time_point firstByte = client.ResponseStartTime();
  found.FirstByteMs =
      firstByte < fetched.Began ? found.LatencyMs : ElapsedMs(fetched.Began, firstByte);
  if (const JudgeSite* site = fetched.Target.Site) {
    found.Judged = true;
    // Whatever else the page holds, only an IP address is written out.
    found.ExitIp = ExitAddress(echo);
    // Only the HTTP proxy's absolute-URI GET is a request the proxy wrote;
    // a secure address goes through its CONNECT tunnel unchanged.
    const bool proxyRewrote = kind == ProxyKind::HTTP && !IsSecureUrl(fetched.Target.Url);
    found.Level = JudgeLevel(echo, site->OwnAddress, proxyRewrote);
  }
  return found;
}

// What a kind's check holds beside its fetch.
struct KindCheck {
  const LineCheck& Check;
  THTTPClient& Client;
  const std::string& Line;
  ProxyKind Kind;
  bool HasCredentials;
  AttemptTrace& Trace;
};

// Judges a fetch that ended: true, with the good record filled, when the
// kind proved good; else `failure` says why not.
[[gnu::noinline]] bool ProvedGood(const KindCheck& kc, const Fetched& fetched, int attempt,
                                  CheckRecord& record, Failure& failure) {
  JudgeEcho echo;
  std::optional<Failure> why =
      JudgeAnswer(kc.Check, kc.Client, kc.Trace, fetched, kc.Kind, kc.HasCredentials, echo);
  if (why) {
    failure = std::move(*why);
    return false;
  }
  record = GoodRecord(kc.Client, kc.Line, kc.Kind, attempt, fetched, echo);
  record.EntryIp = EntryAddress(kc.Trace, kc.Client, kc.Kind);
  Locate(kc.Check.Places, record);
  return true;
}

// The record of a kind that was not good, after `tally`'s fetches.
[[gnu::noinline]] KindResult NotGoodKind(const KindCheck& kc, const KindTally& tally,
                                         Failure failure, int tried, CheckRecord& record) {
  // Only a connect that failed in every attempt: a stopped run or a
  // proxy that took a connection proves nothing about the other kinds.
  const bool unreached = !tally.EverConnected && (failure.Reason == FailReason::Refused ||
                                                  failure.Reason == FailReason::Unreachable);
  record = NotGood(kc.Line, kc.Kind, std::move(failure));
  record.Attempt = tried;
  record.LatencyMs = tally.LastMs;
  record.EntryIp = EntryAddress(kc.Trace, kc.Client, kc.Kind);
  Locate(kc.Check.Places, record);
  return unreached ? KindResult::ProxyUnreached : KindResult::NotGood;
}

// A record for each kind of the mode, for a line that breaks the rules of
// its form.
[[gnu::noinline]] LineVerdicts BadLineVerdicts(const std::string& line, const ProxyTarget& proxy,
                                               CheckMode mode) {
  LineVerdicts verdicts;
  verdicts.BadLine = true;
  const std::string reason = BadLineReason(proxy);
  for (ProxyKind kind : KindsOfMode(mode))
    verdicts.NotGood.push_back(NotGood(line, kind, {FailReason::BadLine, 0, reason}));
  return verdicts;
}

// The kinds of one line, tried in turn.
class LineKinds {
 public:
  LineKinds(const LineCheck& check, THTTPClient& client, const std::string& line,
            const ProxyTarget& proxy)
      : FCheck(check), FClient(client), FLine(line), FProxy(proxy) {}

  // Tries one kind; true when it was good. A kind the line rules out (a
  // URL line names one) is not tried and not good, as if the mode did not
  // have it. Once the check is stopped the kinds left are not tried either,
  // and say so.
  bool Try(ProxyKind kind) {
    if (!FProxy.Allows(kind)) return false;
    if (!FCheck.Running.load()) {
      FVerdicts.NotGood.push_back(NotGood(FLine, kind, StoppedFailure()));
      return false;
    }
    // Once the connect to the proxy failed in one kind, every kind left
    // would connect to the same address and port: the line's other kinds
    // get that verdict, untried (attempt 0), and a dead host costs one wait,
    // not one a kind. A proxy that took the connection is tried in every
    // kind, since one kind's silence says nothing of another's.
    if (FUnreached >= 0) {
      CheckRecord same = FVerdicts.NotGood[static_cast<std::size_t>(FUnreached)];
      same.Kind = kind;
      same.Attempt = 0;
      same.LatencyMs = 0;
      FVerdicts.NotGood.push_back(std::move(same));
      return false;
    }
    SelectKind(FClient, FProxy, kind);
    // Written in place: no record of its own on the stack during the fetch.
    CheckRecord& record = FVerdicts.NotGood.emplace_back();
    const KindResult result = CheckKind(FCheck, FClient, FLine, kind, record);
    if (result == KindResult::Good) {
      FVerdicts.Good.push_back(std::move(record));
      FVerdicts.NotGood.pop_back();
      return true;
    }
    if (result == KindResult::ProxyUnreached && !FCheck.Config.RetryDeadHosts)
      FUnreached = static_cast<int>(FVerdicts.NotGood.size()) - 1;
    return false;
  }

  LineVerdicts Take() { return std::move(FVerdicts); }

 private:
  const LineCheck& FCheck;
  THTTPClient& FClient;
  const std::string& FLine;
  const ProxyTarget& FProxy;
  LineVerdicts FVerdicts;
  // The record of the kind whose connect failed; -1 while none did.
  int FUnreached = -1;
};

}  // namespace

bool ProbeOwnReach(const RunConfig& config, TTCPBlockSocket& sock) {
  const std::vector<std::string> judges = JudgeUrls(config);
  const TUrlParts target = SplitUrl(judges.empty() ? config.TestUrl : judges.front());
  sock.CloseSocket();
  sock.SetConnectionTimeout(std::max(config.TimeoutMs, kCheckMinTimeoutMs));
  sock.Connect(target.Host, target.Port);
  // A probe that found no descriptor or port here proves nothing of the
  // link; the gate deals with such shortage.
  const bool reached = sock.LastError() == 0 || IsOurSideFailure(sock.LastError());
  sock.CloseSocket();
  return reached;
}

void PrepareCheckClient(THTTPClient& client) {
  client.SetProtocol("1.1");
  client.SetMaxBodySize(kCheckMaxBodyBytes);
  client.SetMaxHeaderLineLength(kCheckMaxHeaderLine);
  client.SetMaxHeaderBlockSize(kCheckMaxHeaderBlock);
}

LineVerdicts CheckLine(const LineCheck& check, THTTPClient& client, const std::string& line,
                       std::span<const ProxyKind> only) {
  const ProxyTarget proxy = ParseProxyLine(line);
  // A line that breaks the rules of its form is never tried: no name of it
  // is looked up and nothing is connected. With no host the SOCKS and HTTP
  // proxy settings would be empty and the fetch would go straight to the
  // test address: a verdict on no proxy.
  if (proxy.Refused || proxy.Host.empty()) {
    if (Trim(line).empty()) return {};
    return BadLineVerdicts(line, proxy, check.Mode);
  }
  PointAtProxy(check.Config, client, proxy);
  LineKinds kinds(check, client, line, proxy);
  if (!only.empty()) {
    // The kinds the line was checked in before, whatever the mode is now.
    for (ProxyKind kind : only) kinds.Try(kind);
  } else if (check.Mode == CheckMode::SOCKS45) {
    if (!kinds.Try(ProxyKind::SOCKS5)) kinds.Try(ProxyKind::SOCKS4);
  } else {
    for (ProxyKind kind : KindsOfMode(check.Mode)) kinds.Try(kind);
  }
  return kinds.Take();
}

KindResult CheckKind(const LineCheck& check, THTTPClient& client, const std::string& line,
                     ProxyKind kind, CheckRecord& record) {
  const int attempts = std::max(check.Config.Attempts, 1);
  AttemptTrace trace;
  const ConnectWatch watch(client, trace);
  const KindCheck kc{check,
                     client,
                     line,
                     kind,
                     kind == ProxyKind::HTTP ? !client.ProxyUser().empty()
                                             : !client.Sock().SocksUsername().empty(),
                     trace};
  KindTally tally;
  Fetched fetched;
  Failure failure = StoppedFailure();
  int tried = 0;
  // A proxy that asks again for the credentials its request carried may
  // only have been slow to check them (its authentication helpers behind
  // under load): once a kind, the attempt is made again before they are
  // written off.
  bool credentialsAskedAgain = false;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    tried = attempt;
    if (!FetchUnderPacer(check, client, trace, tally, fetched)) {
      failure = StoppedFailure();
      break;
    }
    if (ProvedGood(kc, fetched, attempt, record, failure)) return KindResult::Good;
    if (!credentialsAskedAgain && failure.Reason == FailReason::AuthFailed &&
        failure.Status == 407) {
      credentialsAskedAgain = true;
      --attempt;
    }
  }
  return NotGoodKind(kc, tally, std::move(failure), tried, record);
}

bool NeedsProbeBeforeTheRun(const RunConfig& config) {
  return !JudgeUrls(config).empty() || config.Integrity;
}

void FindJudges(const RunConfig& config, const std::atomic<bool>& running, THTTPClient& client,
                JudgesFound& found) {
  GoDirect(config, client);
  const std::vector<std::string> judges = JudgeUrls(config);
  for (const std::string& url : judges) {
    if (std::optional<JudgeSite> site = ProbeJudge(config, running, client, url)) {
      found.Judges.push_back(std::move(*site));
    } else {
      found.Dropped.push_back(UrlWithoutCredentials(url));
    }
  }
  if (!found.Judges.empty()) found.OwnAddress = found.Judges.front().OwnAddress;
  if (!judges.empty() && found.Judges.empty()) {
    found.Refusal = judges.size() == 1 ? "the judge did not answer as a judge without a proxy"
                                       : "none of the judges answered as a judge without a proxy";
  }
  if (judges.empty() && config.Integrity) {
    ProbeTestPage(config, running, client, found);
    if (!found.TestIsOurs && !found.TestPage) {
      found.Refusal =
          "the test address gave no page without a proxy, so there is nothing to compare "
          "the proxies' pages with";
    }
  }
}
