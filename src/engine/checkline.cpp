#include "engine/checkline.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>

#include "common/ascii.h"
#include "common/text.h"
#include "engine/bodytext.h"
#include "engine/checklimits.h"
#include "engine/judge.h"
#include "engine/proxyline.h"
#include "net/http/httpclient.h"
#include "net/http/textutil.h"
#include "net/socket/tcpblocksocket.h"

namespace {

using Clock = std::chrono::steady_clock;

int DeadlineFor(int timeoutMs) {
  return timeoutMs > INT_MAX / kCheckDeadlineTimeouts ? INT_MAX
                                                      : timeoutMs * kCheckDeadlineTimeouts;
}

std::vector<std::string>& GoodListOf(GoodLists& lists, ProxyKind kind) {
  switch (kind) {
    case ProxyKind::SOCKS5:
      return lists.GoodSocks5;
    case ProxyKind::SOCKS4:
      return lists.GoodSocks4;
    case ProxyKind::HTTP:
      break;
  }
  return lists.GoodHttp;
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

bool IsSecureUrl(const std::string& url) { return UpperAsciiText(SplitUrl(url).Scheme) == "HTTPS"; }

// The judge's answer to a fetch without a proxy: the address it saw, or ""
// when no attempt brought an echo that names one.
std::string FetchOwnAddress(CheckContext& context, THTTPClient& client) {
  RunState& state = context.State;
  SetCheckTimeouts(state, client);
  client.SetProxyHost("");
  client.SetProxyPort("");
  client.SetProxyUser("");
  client.SetProxyPass("");
  client.Sock().SetSocksIP("");
  client.Sock().SetSocksPort("");
  const int attempts = std::max(state.Config.Attempts, 1);
  for (int attempt = 0; attempt < attempts && state.Running.load(); ++attempt) {
    PrepareAttempt(client);
    if (!client.HTTPMethod("GET", state.Config.JudgeUrl) || client.ResultCode() != 200) continue;
    const std::string own = ExitAddress(ReadJudgePage(client.Document().Remaining()));
    if (!own.empty()) return own;
  }
  return {};
}

std::string OwnAddressOf(CheckContext& context) {
  std::lock_guard<std::mutex> lock(context.Probe.Lock);
  return context.Probe.OwnAddress;
}

}  // namespace

void PrepareCheckClient(THTTPClient& client) {
  client.SetProtocol("1.1");
  client.SetMaxBodySize(kCheckMaxBodyBytes);
  client.SetMaxHeaderLineLength(kCheckMaxHeaderLine);
  client.SetMaxHeaderBlockSize(kCheckMaxHeaderBlock);
}

void CheckLine(CheckContext& context, THTTPClient& client, const std::string& line) {
  RunState& state = context.State;
  const ProxyTarget proxy = ParseProxyLine(line);
  // A line that breaks the rules of its form is never tried. With no host
  // the SOCKS and HTTP proxy settings would be empty and the fetch would go
  // straight to the test address: a verdict on no proxy.
  if (proxy.Refused || proxy.Host.empty()) return;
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

  // A kind the line rules out (a URL line names one) is not tried and not
  // good, as if the mode did not have it.
  const auto runKind = [&](ProxyKind kind) {
    if (!proxy.Allows(kind)) return false;
    SelectKind(client, proxy, kind);
    return CheckKind(context, client, line, kind);
  };

  switch (state.Mode.load()) {
    case CheckMode::ALL:
      for (ProxyKind kind : {ProxyKind::SOCKS5, ProxyKind::SOCKS4, ProxyKind::HTTP}) {
        if (!state.Running.load()) return;
        runKind(kind);
      }
      break;
    case CheckMode::HTTP:
      runKind(ProxyKind::HTTP);
      break;
    case CheckMode::SOCKS4:
      runKind(ProxyKind::SOCKS4);
      break;
    case CheckMode::SOCKS5:
      runKind(ProxyKind::SOCKS5);
      break;
    case CheckMode::SOCKS45:
      if (!runKind(ProxyKind::SOCKS5)) runKind(ProxyKind::SOCKS4);
      break;
  }
}

bool CheckKind(CheckContext& context, THTTPClient& client, const std::string& line,
               ProxyKind kind) {
  RunState& state = context.State;
  const int attempts = std::max(state.Config.Attempts, 1);
  const bool judged = !state.Config.JudgeUrl.empty();
  const std::string& url = judged ? state.Config.JudgeUrl : state.Config.TestUrl;
  std::optional<CheckRecord> record;
  for (int attempt = 1; attempt <= attempts && !record; ++attempt) {
    if (!state.Running.load()) return false;
    // Every attempt is a fetch of its own through the proxy under test. The
    // client would reuse a kept connection for the same target host: in the
    // SOCKS kinds that is the test host for every proxy and kind, so a check
    // could pass through the connection of an earlier proxy or kind; and a
    // proxy that announced its close after the last answer may not have
    // closed yet, so the attempt would go into a connection it no longer
    // reads and fail without ever reaching it.
    PrepareAttempt(client);
    // The connection is closed, so the fetch begins with the connect to the
    // proxy.
    const Clock::time_point began = Clock::now();
    // A fetch that did not end normally (cut by the deadline or a receive
    // timeout, aborted, broken off) fails whatever part of a body it read:
    // a marker sent early proves nothing about the rest of the answer.
    const bool complete = client.HTTPMethod("GET", url);
    const Clock::time_point ended = Clock::now();
    if (!complete || client.ResultCode() != 200) continue;
    const std::string_view body = client.Document().Remaining();
    JudgeEcho echo;
    if (judged) {
      echo = ReadJudgePage(body);
      if (!echo.Parsed) continue;
    } else if (!MarkerFound(body, state.Config.Marker)) {
      continue;
    }
    CheckRecord& found = record.emplace();
    found.Line = line;
    found.Kind = kind;
    found.Attempt = attempt;
    found.LatencyMs = ElapsedMs(began, ended);
    const Clock::time_point firstByte = client.ResponseStartTime();
    found.FirstByteMs = firstByte < began ? found.LatencyMs : ElapsedMs(began, firstByte);
    if (judged) {
      found.Judged = true;
      // Whatever else the page holds, only an IP address is written out.
      found.ExitIp = ExitAddress(echo);
      // Only the HTTP proxy's absolute-URI GET is a request the proxy wrote;
      // a secure address goes through its CONNECT tunnel unchanged.
      const bool proxyRewrote = kind == ProxyKind::HTTP && !IsSecureUrl(url);
      found.Level = JudgeLevel(echo, OwnAddressOf(context), proxyRewrote);
    }
  }
  if (!record) return false;

  {
    std::lock_guard<std::mutex> lock(context.QueueLock);
    GoodListOf(context.Good, kind).push_back(line);
  }
  if (context.Sink != nullptr) context.Sink->ResultRecord(*record);
  return true;
}

bool AwaitOwnAddress(CheckContext& context, THTTPClient& client) {
  RunState& state = context.State;
  JudgeProbe& probe = context.Probe;
  std::unique_lock<std::mutex> lock(probe.Lock);
  if (probe.Taken) {
    probe.Learned.wait(lock, [&] { return probe.Known || !state.Running.load(); });
    return probe.Known && state.Running.load();
  }
  probe.Taken = true;
  lock.unlock();
  std::string own = FetchOwnAddress(context, client);
  lock.lock();
  probe.OwnAddress = own;
  probe.Known = true;
  lock.unlock();
  probe.Learned.notify_all();
  // A fetch that Stop cut short learned nothing worth telling.
  if (!state.Running.load()) return false;
  if (context.Sink != nullptr) context.Sink->JudgeOrigin(own);
  return true;
}

void WakeOwnAddressWaiters(CheckContext& context) {
  // Taking the lock orders the cleared Running before the waiters' next
  // look at it: none of them can miss the wake-up.
  { std::lock_guard<std::mutex> lock(context.Probe.Lock); }
  context.Probe.Learned.notify_all();
}
