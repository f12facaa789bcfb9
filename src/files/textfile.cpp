#include "files/textfile.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/largepages.h"
#include "common/scopeexit.h"
#include "common/text.h"
#include "files/errors.h"

namespace files {

namespace {

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
  throw FileError(CannotOpenMessage(FullPath(path), std::system_category().message(error)));
}

}  // namespace

std::string ReadFileBytes(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowCannotOpen(path, errno);
  TScopeExit closeFile([fd]() noexcept { ::close(fd); });

  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowCannotOpen(path, errno);
  if (S_ISDIR(st.st_mode)) ThrowCannotOpen(path, EISDIR);

  // One read more than the size the file claims, so that the end is seen
  // without growing the buffer; a file that grows meanwhile is read on.
  constexpr std::size_t kChunk = 1 << 16;
  const std::size_t most = limit + 1;
  std::string bytes;
  bytes.reserve(std::min(most, S_ISREG(st.st_mode) && st.st_size > 0
                                   ? static_cast<std::size_t>(st.st_size) + 1
                                   : kChunk));
  AdviseLargePages(bytes.data(), bytes.capacity());
  bytes.resize(std::min(bytes.capacity(), most));
  std::size_t used = 0;
  while (used < most) {
    if (used == bytes.size()) bytes.resize(std::min(bytes.size() * 2, most));
    const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      ThrowCannotOpen(path, errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return bytes;
}

std::string ReadTextFile(const std::string& path, std::size_t* nulLine) {
  return DecodeText(ReadFileBytes(path), nulLine);
}

}  // namespace files
