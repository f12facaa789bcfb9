#include "files/resultfiles.h"

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/text.h"
#include "files/errors.h"

namespace files {

namespace {

constexpr std::array kAll{ResultFile::Http, ResultFile::Socks4, ResultFile::Socks5};
constexpr std::array kHttp{ResultFile::Http};
constexpr std::array kSocks4{ResultFile::Socks4};
constexpr std::array kSocks5{ResultFile::Socks5};
constexpr std::array kSocks45{ResultFile::Socks4, ResultFile::Socks5};

[[noreturn]] void ThrowCannotCreate(const std::string& path, int error) {
  throw FileError(CannotCreateMessage(FullPath(path), std::system_category().message(error)));
}

std::string PathIn(std::string_view folder, ResultFile file) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(ResultFileName(file));
  return path;
}

}  // namespace

std::string_view ResultFileName(ResultFile file) {
  switch (file) {
    case ResultFile::Http:
      return "http.txt";
    case ResultFile::Socks4:
      return "socks4.txt";
    case ResultFile::Socks5:
      return "socks5.txt";
  }
  return {};
}

std::span<const ResultFile> ResultFilesForMode(int mode) {
  switch (mode) {
    case 0:
      return kAll;
    case 1:
      return kHttp;
    case 2:
      return kSocks4;
    case 3:
      return kSocks5;
    case 4:
      return kSocks45;
    default:
      return {};
  }
}

const std::vector<std::string>& GoodListsSnapshot::List(ResultFile file) const {
  switch (file) {
    case ResultFile::Http:
      return http;
    case ResultFile::Socks4:
      return socks4;
    case ResultFile::Socks5:
      break;
  }
  return socks5;
}

void WriteResultFile(const std::string& path, const std::vector<std::string>& lines) {
  WriteWholeFile(path, JoinLines(lines));
}

void WriteWholeFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowCannotCreate(path, errno);
  std::size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  // A short file must not pass for a saved one: a failed write or close is
  // reported like a failed create.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ThrowCannotCreate(path, error);
}

void SaveResultFiles(std::string_view folder, int mode, const GoodListsSnapshot& lists) {
  for (ResultFile file : ResultFilesForMode(mode)) {
    WriteResultFile(PathIn(folder, file), lists.List(file));
  }
}

void SaveResultFiles(std::string_view folder, int mode,
                     const std::function<std::vector<std::string>(ResultFile)>& snapshot) {
  for (ResultFile file : ResultFilesForMode(mode)) {
    WriteResultFile(PathIn(folder, file), snapshot(file));
  }
}

}  // namespace files
