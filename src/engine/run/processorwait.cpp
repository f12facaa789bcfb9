#include "engine/run/processorwait.h"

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

ThreadProcessorTimes ReadThreadProcessorTimes() {
  const int folder = TaskFolder();
  if (folder < 0) return {};
  char name[48];
  const auto [nameEnd, nameError] = std::to_chars(name, name + 24, ::gettid());
  if (nameError != std::errc{}) return {};
  const char kFile[] = "/schedstat";
  std::memcpy(nameEnd, kFile, sizeof kFile);
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Three numbers: time on a processor, time waiting for one, time slices.
  char text[96];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return {};
  const char* end = text + got;
  std::int64_t ran = -1;
  const auto [space, runError] = std::from_chars(text, end, ran);
  if (runError != std::errc{} || space == end || *space != ' ' || ran < 0) return {};
  std::int64_t waited = -1;
  const auto [next, waitError] = std::from_chars(space + 1, end, waited);
  if (waitError != std::errc{} || next == space + 1 || waited < 0) return {};
  return {ran, waited};
}

std::int64_t ThreadProcessorWaitNs() {
  const std::int64_t waited = ReadThreadProcessorTimes().WaitNs;
  return waited < 0 ? -1 : waited + ThreadSeatWaitNs();
}
