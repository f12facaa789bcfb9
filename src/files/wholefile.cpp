#include "files/wholefile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <utility>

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
// Links followed one after the other before a write gives up: the bound the
// kernel sets on a path's links.
constexpr int kLinkHops = 40;

std::atomic<unsigned> gTempNumber{0};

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

// Whether a link may be followed, by the rule the kernel keeps for folders
// every user may write (fs.protected_symlinks): another user's link planted
// in /tmp must not steer a write to a file of the writer's. The link is
// followed when the writer owns it, when the folder's owner does, or when
// the folder is not sticky and writable by all.
bool MayFollowLink(const std::string& linkPath, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return true;
  const std::string folder = SplitPath(linkPath).folder;
  struct stat info {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &info) != 0) return false;
  const bool sharedFolder = (info.st_mode & S_ISVTX) != 0 && (info.st_mode & S_IWOTH) != 0;
  return !sharedFolder || link.st_uid == info.st_uid;
}

// The file a write lands in: a symbolic link is followed, link by link, so
// that a link the operator made stays a link. 0, kUnsafeLink for a link
// that may not be followed, or the errno of a link that can't be read.
int TargetOf(const std::string& path, std::string* target) {
  std::string at = path;
  for (int hop = 0; hop < kLinkHops; ++hop) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      *target = std::move(at);
      return 0;
    }
    if (!MayFollowLink(at, info)) return kUnsafeLink;
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(at.c_str(), text.data(), text.size());
    if (length < 0) return errno;
    if (length == 0) return ENOENT;
    if (static_cast<std::size_t>(length) >= text.size()) return ENAMETOOLONG;
    text.resize(static_cast<std::size_t>(length));
    at = text.front() == '/' ? text : SplitPath(at).folder + text;
  }
  return ELOOP;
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
// failure. Only the writer's own old file hands its mode and group on: a
// file another user made first (in /tmp, say) is replaced by one that
// belongs to the writer alone, never given to that user.
int FillNewFile(int fd, std::string_view bytes, const struct stat* old, FileAccess access) {
  if (old != nullptr && old->st_uid == ::geteuid()) {
    // The group first: changing it clears the set-id bits that the mode
    // below sets again. A group the writer is not in is refused, which
    // leaves the writer's own.
    if (old->st_gid != ::getegid()) (void)::fchown(fd, static_cast<uid_t>(-1), old->st_gid);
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
  std::string target;
  if (const int error = TargetOf(path, &target)) return error;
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

int FollowedPath(const std::string& path, std::string* target) { return TargetOf(path, target); }

std::string ReplaceErrorText(int error) {
  if (error == kUnsafeLink)
    return "The symbolic link belongs to another user and lies in a folder that every user may "
           "write; it is not followed";
  return std::system_category().message(error);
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
