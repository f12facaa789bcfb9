#pragma once
// What the gateway allows its clients and upstreams, each with its reason.

#include <cstddef>
#include <cstdint>

// From the accept to the end of the client's greeting and request (or its
// request head): an honest client sends them within a round trip, and a
// silent one must not hold its slot longer than a user would wait.
inline constexpr std::int32_t kGatewayHandshakeMs = 10000;

// One dial through an upstream, its connect and its SOCKS or CONNECT
// negotiation together: a proxy that needs longer is too slow to serve
// through, and the client waits for every upstream that is tried.
inline constexpr std::int32_t kGatewayDialMs = 8000;

// A tunnel in which neither side sent for this long is closed: long enough
// for a page that thinks or a client between two requests of a kept
// connection, short enough that abandoned tunnels give their slots back.
inline constexpr std::int32_t kGatewayTunnelIdleMs = 300000;

// Threads that dial upstreams: a dial blocks one of them for up to
// kGatewayDialMs, so this many clients may wait for a dial at once before
// the next one queues.
inline constexpr int kGatewayDialThreads = 64;

// Connections open at once on each front.
inline constexpr int kGatewayDefaultMaxClients = 4096;

// The whole SOCKS5 greeting and request are at most 2 + 255 + 3 + 3 + 255
// + 2 bytes (and the user/password stage 3 + 2 * 255): a client that sends
// more before its answer speaks no SOCKS5.
inline constexpr std::size_t kGatewaySocksHandshakeCap = 1024;

// Upstreams tried after the first for one client connection, by default.
inline constexpr int kGatewayDefaultRetries = 2;
// The most --retries may ask: each try may cost a whole dial.
inline constexpr int kGatewayMaxRetries = 16;

// A pool file larger than this is no result file of ours.
inline constexpr std::size_t kGatewayPoolFileCap = 256u << 20;

// Dials failed in a row that take an upstream out of rotation: one failure
// may be the target's or the network's, three in a row are the upstream's.
inline constexpr int kGatewayFallAfter = 3;
// The first back-off of a fallen upstream, doubled at each fall that
// follows without a dial served in between, up to the maximum: a proxy
// that is gone costs the clients little, one that blinked soon returns.
inline constexpr std::int64_t kGatewayFirstBackoffMs = 10000;
inline constexpr std::int64_t kGatewayMaxBackoffMs = 600000;

// A client's request head (request line and headers) on the HTTP front:
// browsers and tools send a few KiB; more is no proxy request.
inline constexpr std::size_t kGatewayHeadCap = 65536;
// Header lines in one head.
inline constexpr std::size_t kGatewayMaxHeaders = 200;
