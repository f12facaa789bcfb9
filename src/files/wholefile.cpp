#include "files/wholefile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

constexpr mode_t kUsualMode = 0666;  // less the umask, applied by open()
constexpr mode_t kOwnerOnlyMode = 0600;
constexpr mode_t kGroupAndOthers = 077;
// Names already taken by another writer are tried again with the next
// number; this many tries make a clash with a live writer impossible.
constexpr int kNameTries = 100;

std::atomic<unsigned> gTempNumber{0};

// The file a write lands in: a symbolic link is followed, so that a link
// the operator made stays a link.
std::string TargetOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : path;
}

// A path cut after its last separator: the folder with its separator ("" for
// a bare name) and the file's name.
struct PathParts {
  std::string folder;
  std::string name;
};

PathParts SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The new file, beside the target and hidden: ".<name>.<pid>-<n>.new".
struct NewFile {
  std::string path;
  int fd = -1;
};

int CreateNewFile(const PathParts& target, mode_t mode, NewFile* file) {
  for (int i = 0; i < kNameTries; ++i) {
    file->path = target.folder + "." + target.name + "." + std::to_string(::getpid()) + "-" +
                 std::to_string(gTempNumber.fetch_add(1)) + ".new";
    file->fd = ::open(file->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (file->fd >= 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

int WriteInPlace(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = WriteAll(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Makes the rename itself last across a power loss. Some file systems
// refuse to flush a folder; the new file is in place either way.
void FlushFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The new file's content and attributes; 0 or the errno of the first
// failure.
int FillNewFile(int fd, std::string_view bytes, const struct stat* old, FileAccess access) {
  if (old != nullptr) {
    // Owner and group first: changing them clears the set-id bits that
    // the mode below sets again. Only a privileged process may give a file
    // away, so a refusal leaves the file ours.
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid())
      (void)::fchown(fd, old->st_uid, old->st_gid);
    mode_t mode = old->st_mode & 07777;
    if (access == FileAccess::OwnerOnly) mode &= ~kGroupAndOthers;
    if (::fchmod(fd, mode) != 0) return errno;
  }
  if (const int error = WriteAll(fd, bytes)) return error;
  if (::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

int ReplaceFileContent(const std::string& path, std::string_view bytes, FileAccess access) {
  const std::string target = TargetOf(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return errno;
  if (exists) {
    if (S_ISDIR(old.st_mode)) return EISDIR;
    // A device or a pipe has no content to keep: it takes the bytes as
    // they are, and a file put in its place would break what reads it.
    if (!S_ISREG(old.st_mode)) return WriteInPlace(target, bytes);
    // A rename would replace a file the operator made read-only; opening
    // it for writing would not.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  }

  const PathParts parts = SplitPath(target);
  NewFile file;
  const mode_t createMode = access == FileAccess::OwnerOnly ? kOwnerOnlyMode : kUsualMode;
  if (const int error = CreateNewFile(parts, createMode, &file)) return error;
  int error = FillNewFile(file.fd, bytes, exists ? &old : nullptr, access);
  if (::close(file.fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(file.path.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(file.path.c_str());
    return error;
  }
  FlushFolder(parts.folder);
  return 0;
}

bool ProxyLineHoldsCredentials(std::string_view line) {
  if (line.find('@') != std::string_view::npos) return true;
  // "[v6]:port:user..." has two colons or more after the bracket.
  if (const std::size_t close = line.rfind(']'); close != std::string_view::npos) {
    return std::count(line.begin() + static_cast<std::ptrdiff_t>(close), line.end(), ':') >= 2;
  }
  // "host:port:user:pass".
  return std::count(line.begin(), line.end(), ':') == 3;
}

bool TextHoldsUrlCredentials(std::string_view text) {
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 3)) {
    const std::string_view rest = text.substr(at + 3);
    const std::size_t end = rest.find_first_of("/?#\r\n\t ");
    if (rest.substr(0, end).find('@') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace files
