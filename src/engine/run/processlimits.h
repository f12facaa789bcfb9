#pragma once

// Raises the process's open-file soft limit to its hard limit, so that a run
// with thousands of workers (a socket each) starts on a stock machine.
// Returns the soft limit now in force.
long RaiseOpenFileLimit();

// The allocator's arenas at most. Left alone, the C library makes up to
// eight per processor as threads meet in it, and each keeps the memory its
// threads freed to itself: 20,000 workers took a hundred megabytes more on
// 13 processors than on 2. The workers spend their time waiting on the
// network, so a few arenas are enough to keep them from queueing there.
inline constexpr int kAllocatorArenas = 4;

// Caps the allocator's arenas at kAllocatorArenas for the threads that come
// after; the ones already made stay.
void LimitAllocatorArenas();
