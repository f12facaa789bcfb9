#pragma once
// Every size limit of the network layer, socket and HTTP client alike, in
// one place: the caps that keep a peer from growing a buffer or holding a
// thread without end, and the sizes that bound what one call reads or
// writes. The limits a proxy check sets on its client are in
// engine/check/checklimits.h; the layers below the check cannot see that header.

#include <cstddef>
#include <cstdint>

// ---- block socket ------------------------------------------------------------

// Default of SendMaxChunk: the most one send call hands to the system.
inline constexpr std::int32_t kDefaultSendMaxChunk = 65536;
// The most one packet read from the system may carry.
inline constexpr std::int32_t kMaxWaitingData = 65536;
// Draining a connection before its close stops after this many packets: a
// peer that keeps sending must not hold the closing thread for ever.
inline constexpr int kPurgeMaxPackets = 64;

// ---- HTTP CONNECT tunnel -----------------------------------------------------

// A proxy that keeps sending header lines would otherwise hold the socket for
// ever: every line gets a fresh timeout. These caps end such an answer.
inline constexpr std::size_t kTunnelMaxAnswerLines = 256;
inline constexpr std::int32_t kTunnelMaxLineLength = 16384;

// ---- HTTP client -------------------------------------------------------------

// A request body below this size travels in the same write as the head.
inline constexpr std::size_t kInlineBodyLimit = 65536;

// Sized bodies and chunks are pulled in pieces of at most this many bytes,
// so the memory held never follows a peer's announced length, only what
// actually arrived.
inline constexpr std::int32_t kBodyPiece = 65536;

// Socket buffer sizes the client asks for at construction.
inline constexpr std::int32_t kSocketBufferSize = 65536;

// When a header line length limit is set, the number of header lines is
// capped as well: a server must not grow the header list without end by
// sending short lines.
inline constexpr std::size_t kMaxHeaderLinesWhenLimited = 1000;

// Interim (1xx) answers accepted before the final status line while the
// header limit is on; an endless stream of them is as hostile as endless
// header lines.
inline constexpr int kMaxInterimAnswersWhenLimited = 100;

// ---- judge server ------------------------------------------------------------

// The judge server reads requests from anyone who can reach it; these caps
// keep one client from growing its buffers or holding a worker for ever.
// A request line longer than this is answered 414, a header line longer
// than this 431.
inline constexpr std::size_t kJudgeMaxLineLength = 8192;
// Header lines of one request (431 beyond).
inline constexpr std::size_t kJudgeMaxHeaderCount = 100;
// The whole head: request line, header lines and their breaks (431 beyond).
inline constexpr std::size_t kJudgeMaxHeadSize = 32768;
// Everything one connection does, every request it carries included, ends
// by this many milliseconds after it was accepted: a client that sends a
// byte at a time, or reads the answer a byte at a time, is cut there. Its
// first head has to arrive inside it too, counted from the accept.
inline constexpr std::int32_t kJudgeConnectionDeadlineMs = 10000;
// Connections open at once by default. A waiting connection costs a few
// KiB, so the cap is set far above what honest checkers keep open: past
// it the connection that has waited longest is closed for the newcomer,
// and the more slots there are, the more a flood has to send for that to
// reach an honest client within its round trip.
inline constexpr int kJudgeDefaultMaxConnections = 16384;
// The most --max-connections may ask for; the process's open-file limit
// bounds it further where that is lower.
inline constexpr int kJudgeMaxConnectionsLimit = 1'000'000;
