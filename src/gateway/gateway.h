#pragma once
// The gateway: fronts that clients speak to (SOCKS5 and HTTP), each a handler
// on the serving core, forwarding every client connection through an
// upstream of the pool that the selector picks.
//
// One client connection: the front reads its greeting and request, or its
// request head (capped,
// bounded by kGatewayHandshakeMs from the accept), checks its credentials
// when the gateway has some, and dials the target through an upstream on
// the core's worker threads. An upstream that refuses, times out or fails
// its negotiation is marked and another one, never tried for this client,
// is dialled, at most Retries more times; then the front answers and
// relays both ways until both sides have ended or neither sent for
// kGatewayTunnelIdleMs. A request in absolute form on the HTTP front goes
// to an HTTP upstream in absolute form, through a SOCKS upstream's tunnel
// in origin form, either with "Connection: close": its answer ends the
// client's connection.
//
// Passive health: an upstream that fails kGatewayFallAfter dials in a row
// leaves the rotation for a back-off, doubled at each fall after it comes
// back (up to kGatewayMaxBackoffMs); a dial that succeeds resets both.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/dialer.h"
#include "gateway/gatewaylimits.h"
#include "gateway/pool.h"
#include "gateway/proxyrequest.h"
#include "gateway/selector.h"

class TServerCore;

struct TGatewayListen {
  std::string IP;
  std::string Port;
};

struct TGatewayOptions {
  std::optional<TGatewayListen> Socks;
  std::optional<TGatewayListen> Http;
  // Empty user: no client authentication.
  std::string AuthUser;
  std::string AuthPassword;
  int Retries = kGatewayDefaultRetries;
  std::string Rotate = "round-robin";
  int MaxClients = kGatewayDefaultMaxClients;
  // Event loop threads per front; 0: one per processor.
  int Threads = 0;
};

// An upstream's record of its recent dials.
struct TUpstreamHealth {
  std::atomic<int> FailsInRow{0};
  // Falls since it last served; each doubles the back-off.
  std::atomic<int> Falls{0};
  // Out of rotation until this steady-clock time (ms since its epoch).
  std::atomic<std::int64_t> DownUntilMs{0};
};

// One version of the pool with the health of its upstreams; a reload
// makes a new one, and connections that hold the old one finish on it.
struct TPoolState {
  std::vector<TUpstream> Upstreams;
  std::vector<std::unique_ptr<TUpstreamHealth>> Health;
};

struct TGatewayDial {
  TDialResult Result;
  // Upstreams dialled, in order; the last one answered Result.
  std::vector<std::size_t> Tried;
  // The request's head went to an HTTP upstream in absolute form already.
  bool HeadSent = false;
};

class TGateway {
 public:
  // Throws std::invalid_argument for an unknown rotation.
  explicit TGateway(TGatewayOptions options);
  ~TGateway();

  TGateway(const TGateway&) = delete;
  TGateway& operator=(const TGateway&) = delete;

  // Puts a new pool in force for the connections that come next.
  void SetPool(std::vector<TUpstream> upstreams);
  std::shared_ptr<const TPoolState> Pool() const;

  // Starts every front; false (and ErrorText()) when one cannot listen.
  bool Start();
  void Stop();
  const std::string& ErrorText() const { return FErrorText; }
  // Where the SOCKS5 front listens once started; 0 when it does not.
  std::int32_t SocksPort() const;
  const std::string& SocksIP() const;
  std::int32_t HttpPort() const;
  const std::string& HttpIP() const;

  const TGatewayOptions& Options() const { return FOptions; }
  // Whether the credentials are the gateway's own (always true without).
  bool Admits(std::string_view user, std::string_view password) const;
  // The same for the Base64 credential of a Basic Proxy-Authorization.
  bool AdmitsBasic(std::string_view credential) const;

  // Dials host:port through the pool: the selector's pick, then others
  // never tried for this dial, Retries more at most. With `forward` (a
  // request in absolute form), an HTTP upstream gets that request itself
  // instead of a CONNECT, and its answer's status is awaited when no body
  // follows. Blocks.
  TGatewayDial Dial(const std::string& host, const std::string& port,
                    const TProxyRequest* forward = nullptr);

 private:
  TGatewayOptions FOptions;
  std::unique_ptr<TUpstreamSelector> FSelector;
  mutable std::mutex FPoolLock;
  std::shared_ptr<const TPoolState> FPool;
  std::unique_ptr<TServerCore> FSocks;
  std::unique_ptr<TServerCore> FHttp;
  // "Basic" credential the HTTP front admits: Base64 of "user:password".
  std::string FBasic;
  std::string FErrorText;
};
