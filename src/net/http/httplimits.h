#pragma once
// Every size and time constant of the HTTP client in one place.

#include <cstddef>
#include <cstdint>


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

