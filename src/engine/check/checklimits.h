#pragma once

#include <cstddef>

// Every bound a check puts on what a proxy under test may cost, in one place.
// Public proxy lists are full of hosts that are not what they claim: an
// endless body, a byte every few hundred milliseconds or a gigabyte
// Content-Length must neither hold a worker for long nor exhaust memory.
// The caps the network layer keeps by itself (header lines while a line
// limit is on, interim answers, tunnel answers, read pieces) are in
// net/netlimits.h.

// The verdict reads at most this much of a body; a marker beyond it is not found.
inline constexpr std::size_t kCheckMaxBodyBytes = 4 * 1024 * 1024;

// Longest status or header line a check accepts.
inline constexpr int kCheckMaxHeaderLine = 64 * 1024;

// Most bytes the head of an answer may take as a whole (status lines and
// header lines, each with its CR LF), and a chunked trailer as much again.
// A test page's or judge's answer through a proxy carries well under 2 KiB
// of header; heavy sites with many cookies and long security policies stay
// within 16-32 KiB. Twice that still passes them all, and a head whose one
// long line is near the longest accepted above, while the header text a
// worker holds stays near 64 KiB: a thousand workers against proxies that
// all send endless heads hold some 64 MiB of it, where the line and
// line-count caps alone let each single worker hold 64 MiB.
inline constexpr std::size_t kCheckMaxHeaderBlock = 64 * 1024;

// The least timeout a check uses, in ms: 0 and below would mean a poll or no
// limit at all, and an unbounded connect holds a worker (and Stop) for the
// system's two minutes.
inline constexpr int kCheckMinTimeoutMs = 1;

// One fetch, from the connect on, ends within this many timeouts.
inline constexpr int kCheckDeadlineTimeouts = 3;

// Stack of a worker thread: small, so that thousands of workers fit.
inline constexpr std::size_t kWorkerStackBytes = 256 * 1024;
