#include "engine/check/checkline.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <span>

#include "common/ascii.h"
#include "common/iptext.h"
#include "common/processorseats.h"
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
void SetCheckTimeouts(const RunState& state, THTTPClient& client) {
  const int timeoutMs = std::max(state.Config.TimeoutMs, kCheckMinTimeoutMs);
  client.SetTimeout(timeoutMs);
  client.SetExchangeDeadline(DeadlineFor(timeoutMs));
  client.Sock().SetSocksTimeout(timeoutMs);
  // Without it an unanswered SYN holds the worker for the system's two minutes.
  // It bounds a TLS handshake as well.
  client.Sock().SetConnectionTimeout(timeoutMs);
  // A proxy's answer to CONNECT is awaited as long as any other answer.
  client.Sock().SetHTTPTunnelTimeout(timeoutMs);
  client.Sock().SSL()->SetVerifyCert(state.Config.VerifyCert);
  client.Sock().SSL()->SetCertCAFile(state.Config.CAFile);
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
void Locate(const CheckContext& context, CheckRecord& record) {
  if (!context.Places) return;
  record.EntryPlace = context.Places->Lookup(record.EntryIp);
  record.ExitPlace = context.Places->Lookup(record.ExitIp);
}

// The address of the proxy's host: the one its connect reached, else the
// host when it is an address.
std::string EntryAddress(const AttemptTrace& trace, THTTPClient& client, ProxyKind kind) {
  if (!trace.EntryIp.empty()) return trace.EntryIp;
  const std::string& host = kind == ProxyKind::HTTP ? client.ProxyHost() : client.Sock().SocksIP();
  return IsIPv4Literal(host) || IsIPv6Literal(host) ? host : std::string();
}

void HandNotGood(CheckContext& context, const CheckRecord& record) {
  if (context.Sink != nullptr) context.Sink->NotGoodRecord(record);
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

void GoDirect(const RunState& state, THTTPClient& client) {
  SetCheckTimeouts(state, client);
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
std::optional<JudgeSite> ProbeJudge(const RunState& state, THTTPClient& client,
                                    const std::string& url) {
  std::optional<JudgeSite> site;
  for (int attempt = 0; attempt < state.Config.Attempts && state.Running.load(); ++attempt) {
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
void ProbeTestPage(const RunState& state, THTTPClient& client, JudgeProbe& found) {
  const std::string& url = state.Config.TestUrl;
  for (int attempt = 0; attempt < state.Config.Attempts && state.Running.load(); ++attempt) {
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

// The fetches of the run's start, their findings into `found`. They take
// seconds, so the probe's lock is not held: no worker reads the findings
// before Known is set.
void ProbeBeforeTheRun(CheckContext& context, THTTPClient& client, JudgeProbe& found) {
  const RunState& state = context.State;
  GoDirect(state, client);
  const std::vector<std::string> judges = JudgeUrls(state.Config);
  for (const std::string& url : judges) {
    if (std::optional<JudgeSite> site = ProbeJudge(state, client, url)) {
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
  if (judges.empty() && state.Config.Integrity) {
    ProbeTestPage(state, client, found);
    if (!found.TestIsOurs && !found.TestPage) {
      found.Refusal =
          "the test address gave no page without a proxy, so there is nothing to compare "
          "the proxies' pages with";
    }
  }
}

// Whether a 200 answer's body is the one the site sent: our judge's check
// where there is one, else the page fetched without a proxy.
bool BodyIntact(const JudgeProbe& probe, bool ours, const std::string& token,
                const THTTPClient& client, std::string_view body) {
  if (ours) {
    return VerifyJudgeCheck(token, JudgeCheckHeaderOf(client.Headers()), body) ==
           JudgeCheckVerdict::Intact;
  }
  return !probe.TestPage || body == *probe.TestPage;
}

}  // namespace

bool ProbeOwnReach(const RunState& state, TTCPBlockSocket& sock) {
  const std::vector<std::string> judges = JudgeUrls(state.Config);
  const TUrlParts target = SplitUrl(judges.empty() ? state.Config.TestUrl : judges.front());
  sock.CloseSocket();
  sock.SetConnectionTimeout(std::max(state.Config.TimeoutMs, kCheckMinTimeoutMs));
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

void CheckLine(CheckContext& context, THTTPClient& client, const std::string& line,
               std::span<const ProxyKind> only) {
  RunState& state = context.State;
  const CheckMode mode = state.Mode.load();
  const ProxyTarget proxy = ParseProxyLine(line);
  // A line that breaks the rules of its form is never tried: no name of it
  // is looked up and nothing is connected. With no host the SOCKS and HTTP
  // proxy settings would be empty and the fetch would go straight to the
  // test address: a verdict on no proxy.
  if (proxy.Refused || proxy.Host.empty()) {
    if (Trim(line).empty()) return;
    const std::string reason = BadLineReason(proxy);
    for (ProxyKind kind : KindsOfMode(mode))
      HandNotGood(context, NotGood(line, kind, {FailReason::BadLine, 0, reason}));
    return;
  }
  auto& sock = client.Sock();

  SetCheckTimeouts(state, client);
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

  // The verdicts of kinds that were not good are handed over together at
  // the end, once a probe of our own reach after them has answered: a kind
  // that failed in an outage on our side is never written off, even when
  // another kind of its line was good before the outage began.
  const ReachWatch::Mark mark = context.Reach.Take();
  std::vector<CheckRecord> failed;
  bool anyGood = false;
  // Once the connect to the proxy failed in one kind, every kind left would
  // connect to the same address and port: the line's other kinds get that
  // verdict, untried (attempt 0), and a dead host costs one wait, not one a
  // kind. A proxy that took the connection is tried in every kind, since
  // one kind's silence says nothing of another's.
  std::optional<CheckRecord> unreached;
  // A kind the line rules out (a URL line names one) is not tried and not
  // good, as if the mode did not have it. Once the run is stopped the kinds
  // left are not tried either, and say so.
  const auto runKind = [&](ProxyKind kind) {
    if (!proxy.Allows(kind)) return false;
    if (!state.Running.load()) {
      failed.push_back(NotGood(line, kind, {FailReason::Stopped, 0, "the run was stopped"}));
      return false;
    }
    if (unreached) {
      CheckRecord same = *unreached;
      same.Kind = kind;
      same.Attempt = 0;
      same.LatencyMs = 0;
      failed.push_back(std::move(same));
      return false;
    }
    SelectKind(client, proxy, kind);
    CheckRecord notGood;
    const KindResult result = CheckKind(context, client, line, kind, notGood);
    if (result == KindResult::Good) {
      anyGood = true;
      return true;
    }
    if (result == KindResult::ProxyUnreached && !state.Config.RetryDeadHosts) unreached = notGood;
    failed.push_back(std::move(notGood));
    return false;
  };

  if (!only.empty()) {
    // The kinds the line was checked in before, whatever the mode is now.
    for (ProxyKind kind : only) runKind(kind);
  } else if (mode == CheckMode::SOCKS45) {
    if (!runKind(ProxyKind::SOCKS5)) runKind(ProxyKind::SOCKS4);
  } else {
    for (ProxyKind kind : KindsOfMode(mode)) runKind(kind);
  }
  if (failed.empty()) return;
  // A stopped run's verdicts are handed over as they are. Put back after
  // an outage, a line with a good kind is checked again in its failed
  // kinds alone, so that no good verdict is given twice.
  if (!state.Running.load() || !context.Reach.Hold(line, failed, mark, anyGood)) {
    for (const CheckRecord& record : failed) HandNotGood(context, record);
  }
}

KindResult CheckKind(CheckContext& context, THTTPClient& client, const std::string& line,
                     ProxyKind kind, CheckRecord& notGoodOut) {
  RunState& state = context.State;
  const int attempts = std::max(state.Config.Attempts, 1);
  JudgeProbe& probe = context.Probe;
  const bool judged = !probe.Judges.empty();
  const bool hasCredentials = kind == ProxyKind::HTTP ? !client.ProxyUser().empty()
                                                      : !client.Sock().SocksUsername().empty();
  AttemptTrace trace;
  const ConnectWatch watch(client, trace);
  std::optional<CheckRecord> record;
  Failure failure{FailReason::Stopped, 0, "the run was stopped"};
  int tried = 0;
  int lastMs = 0;
  bool everConnected = false;
  int ourSideRetries = 0;
  int starvedRetries = 0;
  // A proxy that asks again for the credentials its request carried may
  // only have been slow to check them (its authentication helpers behind
  // under load): once a kind, the attempt is made again before they are
  // written off.
  bool credentialsAskedAgain = false;
  const auto askAgainForCredentials = [&credentialsAskedAgain](const Failure& failed) {
    if (credentialsAskedAgain || failed.Reason != FailReason::AuthFailed || failed.Status != 407)
      return false;
    credentialsAskedAgain = true;
    return true;
  };
  const int timeoutMs = std::max(state.Config.TimeoutMs, kCheckMinTimeoutMs);
  for (int attempt = 1; attempt <= attempts && !record; ++attempt) {
    if (!state.Running.load()) {
      failure = Failure{FailReason::Stopped, 0, "the run was stopped"};
      break;
    }
    // Every attempt is a fetch of its own through the proxy under test. The
    // client would reuse a kept connection for the same target host: in the
    // SOCKS kinds that is the test host for every proxy and kind, so a check
    // could pass through the connection of an earlier proxy or kind; and a
    // proxy that announced its close after the last answer may not have
    // closed yet, so the attempt would go into a connection it no longer
    // reads and fail without ever reaching it.
    PrepareAttempt(client);
    trace = AttemptTrace{};
    tried = attempt;
    // Each fetch goes to the next judge that answered at the start, and to
    // our own judge with a token of its own: a page cached for another
    // fetch does not pass.
    const JudgeSite* site =
        judged ? &probe.Judges[probe.NextJudge.fetch_add(1, std::memory_order_relaxed) %
                               probe.Judges.size()]
               : nullptr;
    const bool ours = site != nullptr ? site->Ours : probe.TestIsOurs;
    const std::string token = ours ? NewJudgeCheckToken() : std::string();
    const std::string& address = site != nullptr ? site->Url : state.Config.TestUrl;
    const std::string url = ours ? WithJudgeCheck(address, token) : address;
    // While our side runs short the gate lets fewer fetches run at once.
    if (!context.Gate.Enter(state.Running)) {
      failure = Failure{FailReason::Stopped, 0, "the run was stopped"};
      break;
    }
    // The connection is closed, so the fetch begins with the connect to the
    // proxy.
    const Clock::time_point began = Clock::now();
    const std::int64_t waitBefore = context.ProcessorWait();
    // A fetch that did not end normally (cut by the deadline or a receive
    // timeout, aborted, broken off) fails whatever part of a body it read:
    // a marker sent early proves nothing about the rest of the answer.
    const bool complete = client.HTTPMethod("GET", url);
    context.Gate.Leave();
    const Clock::time_point ended = Clock::now();
    const bool timedOut = !complete && client.Sock().LastError() == WSAETIMEDOUT;
    const std::int64_t waitAfter = timedOut ? context.ProcessorWait() : -1;
    lastMs = ElapsedMs(began, ended);
    everConnected = everConnected || trace.Connected;
    if (trace.Connected) {
      context.Gate.Connected();
    } else if (!complete && IsOurSideFailure(client.Sock().LastError()) &&
               ourSideRetries < kOurSideRetries) {
      // No descriptor, local port or memory here: the proxy was never
      // asked. The attempt is made again, with fewer fetches at once.
      context.Gate.OurSideFailed();
      context.Gate.PauseBeforeRetry(state.Running);
      ++ourSideRetries;
      --attempt;
      continue;
    }
    if (timedOut && state.Running.load() && starvedRetries < kStarvedRetries && waitBefore >= 0 &&
        Starved(waitAfter - waitBefore, timeoutMs)) {
      // The proxy may well have answered in time: the attempt is made
      // again, with fewer fetches at once, until the machine keeps up.
      context.Gate.OurSideFailed();
      context.Gate.PauseBeforeRetry(state.Running);
      ++starvedRetries;
      --attempt;
      continue;
    }
    if (!complete) {
      failure = state.Running.load() ? BrokenFetch(client, trace, kind, hasCredentials, lastMs)
                                     : Failure{FailReason::Stopped, 0, "the run was stopped"};
      if (askAgainForCredentials(failure)) --attempt;
      continue;
    }
    if (client.ResultCode() != 200) {
      failure = RefusedAnswer(client, kind, hasCredentials, judged);
      if (askAgainForCredentials(failure)) --attempt;
      continue;
    }
    const std::string_view body = client.Document().Remaining();
    JudgeEcho echo;
    if (judged) {
      echo = ReadJudgePage(body);
      if (!echo.Parsed) {
        failure = RefusedAnswer(client, kind, hasCredentials, judged);
        continue;
      }
    } else if (!MarkerFound(body, state.Config.Marker)) {
      failure = RefusedAnswer(client, kind, hasCredentials, judged);
      continue;
    }
    if (!BodyIntact(probe, ours, token, client, body)) {
      failure = Failure{FailReason::Tampered, 200,
                        ours ? "the judge's check does not match the page"
                             : "the page differs from the one fetched without a proxy"};
      continue;
    }
    CheckRecord& found = record.emplace();
    found.Line = line;
    found.Kind = kind;
    found.Attempt = attempt;
    found.LatencyMs = lastMs;
    const Clock::time_point firstByte = client.ResponseStartTime();
    found.FirstByteMs = firstByte < began ? found.LatencyMs : ElapsedMs(began, firstByte);
    if (judged) {
      found.Judged = true;
      // Whatever else the page holds, only an IP address is written out.
      found.ExitIp = ExitAddress(echo);
      // Only the HTTP proxy's absolute-URI GET is a request the proxy wrote;
      // a secure address goes through its CONNECT tunnel unchanged.
      const bool proxyRewrote = kind == ProxyKind::HTTP && !IsSecureUrl(url);
      found.Level = JudgeLevel(echo, site->OwnAddress, proxyRewrote);
    }
  }
  if (!record) {
    // Only a connect that failed in every attempt: a stopped run or a
    // proxy that took a connection proves nothing about the other kinds.
    const bool unreached = !everConnected && (failure.Reason == FailReason::Refused ||
                                              failure.Reason == FailReason::Unreachable);
    CheckRecord notGood = NotGood(line, kind, std::move(failure));
    notGood.Attempt = tried;
    notGood.LatencyMs = lastMs;
    notGood.EntryIp = EntryAddress(trace, client, kind);
    Locate(context, notGood);
    notGoodOut = std::move(notGood);
    return unreached ? KindResult::ProxyUnreached : KindResult::NotGood;
  }
  record->EntryIp = EntryAddress(trace, client, kind);
  Locate(context, *record);

  {
    std::lock_guard<std::mutex> lock(context.QueueLock);
    context.Good.List(kind).push_back(line);
  }
  if (context.Sink != nullptr) context.Sink->ResultRecord(*record);
  return KindResult::Good;
}

bool NeedsProbeBeforeTheRun(const RunConfig& config) {
  return !JudgeUrls(config).empty() || config.Integrity;
}

bool AwaitProbeBeforeTheRun(CheckContext& context, THTTPClient& client) {
  RunState& state = context.State;
  JudgeProbe& probe = context.Probe;
  {
    const SeatFreeWhileWaiting unseated;
    std::unique_lock<std::mutex> lock(probe.Lock);
    if (probe.Taken) {
      probe.Learned.wait(lock, [&] { return probe.Known || !state.Running.load(); });
      return probe.Known && probe.Refusal.empty() && state.Running.load();
    }
    probe.Taken = true;
  }
  std::unique_lock<std::mutex> lock(probe.Lock, std::defer_lock);
  // No other worker reads the findings before Known is set.
  ProbeBeforeTheRun(context, client, probe);
  lock.lock();
  probe.Known = true;
  lock.unlock();
  probe.Learned.notify_all();
  // A fetch that Stop cut short learned nothing worth telling.
  if (!state.Running.load()) return false;
  if (!probe.Refusal.empty()) {
    // No line is checked: the queue is let go, so that the run ends as
    // soon as the workers have, with none taken.
    std::lock_guard<std::mutex> queueLock(context.QueueLock);
    context.CheckQueue.clear();
    state.QueueSize.store(0);
    state.Cursor.store(-1);
    return false;
  }
  if (context.Sink != nullptr && !probe.Judges.empty()) context.Sink->JudgeOrigin(probe.OwnAddress);
  return true;
}

void WakeProbeWaiters(CheckContext& context) {
  // Taking the lock orders the cleared Running before the waiters' next
  // look at it: none of them can miss the wake-up.
  { std::lock_guard<std::mutex> lock(context.Probe.Lock); }
  context.Probe.Learned.notify_all();
}
