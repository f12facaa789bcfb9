#include "engine/processorwait.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "common/processorseats.h"

namespace {

// The folder of this process's threads, kept open for the process's life:
// a name relative to it costs far less to open than the whole path, and a
// worker reads it at every fetch. An open that failed (no descriptor left
// at the time) is tried again at the next read rather than for good.
int TaskFolder() {
  static std::atomic<int> folder{-1};
  const int kept = folder.load(std::memory_order_acquire);
  if (kept >= 0) return kept;
  const int opened = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return -1;
  int expected = -1;
  if (folder.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
  ::close(opened);
  return expected;
}

}  // namespace

std::int64_t ThreadProcessorWaitNs() {
  const int folder = TaskFolder();
  if (folder < 0) return -1;
  char name[48];
  const auto [nameEnd, nameError] = std::to_chars(name, name + 24, ::gettid());
  if (nameError != std::errc{}) return -1;
  const char kFile[] = "/schedstat";
  std::memcpy(nameEnd, kFile, sizeof kFile);
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Three numbers: time on a processor, time waiting for one, time slices.
  char text[96];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  const char* end = text + got;
  const char* p = text;
  while (p < end && *p != ' ') ++p;
  if (p == end) return -1;
  std::int64_t waited = -1;
  const auto [next, error] = std::from_chars(p + 1, end, waited);
  if (error != std::errc{} || next == p + 1 || waited < 0) return -1;
  return waited + ThreadSeatWaitNs();
}
