#pragma once
// What the server core spends on its own behalf, each with its reason.

#include <cstddef>
#include <cstdint>

// Descriptors kept back from the connection cap under the process's
// open-file limit: the listener, the event loops' own descriptors and
// whatever else the program opens must still get one when every
// connection slot is taken.
inline constexpr long kServerDescriptorReserve = 64;

// After an accept the system refused (no descriptor left in the system,
// no memory for the socket) the listener waits this long before it tries
// again: the refused connection stays queued, and trying at once would
// spin the loop.
inline constexpr std::int32_t kServerAcceptRetryPauseMs = 50;

// One read takes at most this many bytes into the loop's scratch buffer
// before they are appended to the connection's own: a waiting connection
// holds no buffer of its own beyond what its client has sent.
inline constexpr std::size_t kServerReadChunk = 16384;

// Event loops at most, whatever the processor count: beyond it a loop
// costs more in its own memory and wake-ups than it brings.
inline constexpr int kServerMaxLoops = 64;
