#include "engine/checkline.h"

#include <algorithm>
#include <climits>

#include "engine/bodytext.h"
#include "engine/checklimits.h"
#include "net/http/httpclient.h"
#include "net/socket/tcpblocksocket.h"

namespace {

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

void SelectKind(THTTPClient& client, const ProxyAddress& proxy, ProxyKind kind) {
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

}  // namespace

void PrepareCheckClient(THTTPClient& client) {
  client.SetProtocol("1.1");
  client.SetMaxBodySize(kCheckMaxBodyBytes);
  client.SetMaxHeaderLineLength(kCheckMaxHeaderLine);
}

void CheckLine(CheckContext& context, THTTPClient& client, const std::string& line) {
  RunState& state = context.State;
  const ProxyAddress proxy = SplitProxyLine(line);
  // With no host the SOCKS and HTTP proxy settings would be empty and the
  // fetch would go straight to the test address: a verdict on no proxy.
  if (proxy.Host.empty()) return;
  auto& sock = client.Sock();

  // Every wait stays bounded whatever the run was given.
  const int timeoutMs = std::max(state.TimeoutMs, kCheckMinTimeoutMs);
  client.SetTimeout(timeoutMs);
  client.SetExchangeDeadline(DeadlineFor(timeoutMs));
  sock.SetSocksTimeout(timeoutMs);
  // Without it an unanswered SYN holds the worker for the system's two minutes.
  // It bounds a TLS handshake as well.
  sock.SetConnectionTimeout(timeoutMs);
  // A proxy's answer to CONNECT is awaited as long as any other answer.
  sock.SetHTTPTunnelTimeout(timeoutMs);
  sock.SSL()->SetVerifyCert(state.VerifyCert);
  sock.SSL()->SetCertCAFile(state.CAFile);
  client.SetProxyHost("");
  client.SetProxyPort("");
  sock.SetSocksIP(proxy.Host);
  sock.SetSocksPort(proxy.Port);

  const auto runKind = [&](ProxyKind kind) {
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
  const int attempts = std::max(state.Attempts, 1);
  bool good = false;
  for (int attempt = 0; attempt < attempts && !good; ++attempt) {
    if (!state.Running.load()) return false;
    // Every attempt is a fetch of its own through the proxy under test. The
    // client would reuse a kept connection for the same target host: in the
    // SOCKS kinds that is the test host for every proxy and kind, so a check
    // could pass through the connection of an earlier proxy or kind; and a
    // proxy that announced its close after the last answer may not have
    // closed yet, so the attempt would go into a connection it no longer
    // reads and fail without ever reaching it.
    client.Sock().CloseSocket();
    client.SetMimeType("application/x-www-form-urlencoded");
    client.Document().Clear();
    client.Headers().clear();
    client.Cookies().clear();
    // A fetch that did not end normally (cut by the deadline or a receive
    // timeout, aborted, broken off) fails whatever part of a body it read:
    // a marker sent early proves nothing about the rest of the answer.
    const bool complete = client.HTTPMethod("GET", state.TestUrl);
    if (!complete || client.ResultCode() != 200) continue;
    good = MarkerFound(client.Document().Remaining(), state.Marker);
  }
  if (!good) return false;

  {
    std::lock_guard<std::mutex> lock(context.QueueLock);
    GoodListOf(context.Good, kind).push_back(line);
  }
  if (context.Sink != nullptr) context.Sink->ResultLine(line + std::string(ResultSuffix(kind)));
  return true;
}
