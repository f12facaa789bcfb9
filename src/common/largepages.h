// Buffers of lists with a million lines run to tens of megabytes, each
// touched once while it fills. In pages of 4 KiB every one of them costs a
// page fault; in the kernel's large pages (2 MiB) one fault in 512 remains.
#pragma once

#include <cstddef>

// Asks the kernel to back the whole large pages inside [data, data + size)
// with large pages when they are first touched. Only a hint: nothing
// changes where the system has no such pages or refuses. Call it on memory
// that is allocated but not yet written (after reserve, before filling).
void AdviseLargePages(const void* data, std::size_t size);
