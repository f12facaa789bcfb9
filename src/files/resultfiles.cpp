#include "files/resultfiles.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "files/errors.h"
#include "files/wholefile.h"

namespace files {

namespace {

// ResultFilesForMode returns spans over these arrays, so they must outlive every caller; their
// element order is the writing order.
constexpr std::array kAll{ProxyKind::HTTP, ProxyKind::SOCKS4, ProxyKind::SOCKS5};
constexpr std::array kHttp{ProxyKind::HTTP};
constexpr std::array kSocks4{ProxyKind::SOCKS4};
constexpr std::array kSocks5{ProxyKind::SOCKS5};
constexpr std::array kSocks45{ProxyKind::SOCKS4, ProxyKind::SOCKS5};

[[noreturn]] void ThrowCannotCreate(const std::string& path, int error) {
  throw FileError(CannotCreateMessage(FullPath(path), ReplaceErrorText(error)));
}

std::string PathIn(std::string_view folder, ProxyKind kind) {
  std::string path(folder);
  // An empty folder stays empty, which gives a bare file name relative to the working directory
  // rather than one under "/".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(ResultFileName(kind));
  return path;
}

}  // namespace

std::string_view ResultFileName(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::HTTP:
      return "http.txt";
    case ProxyKind::SOCKS4:
      return "socks4.txt";
    case ProxyKind::SOCKS5:
      return "socks5.txt";
  }
  return {};
}

std::span<const ProxyKind> ResultFilesForMode(CheckMode mode) {
  switch (mode) {
    case CheckMode::ALL:
      return kAll;
    case CheckMode::HTTP:
      return kHttp;
    case CheckMode::SOCKS4:
      return kSocks4;
    case CheckMode::SOCKS5:
      return kSocks5;
    case CheckMode::SOCKS45:
      return kSocks45;
  }
  return {};
}

void WriteResultFile(const std::string& path, const std::vector<std::string>& lines) {
  // One line with credentials is enough to restrict the whole file.
  const bool credentials = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return ProxyLineHoldsCredentials(line);
  });
  WriteWholeFile(path, JoinLines(lines), credentials ? FileAccess::OwnerOnly : FileAccess::Usual);
}

void WriteWholeFile(const std::string& path, std::string_view text, FileAccess access) {
  if (const int error = ReplaceFileContent(path, text, access)) ThrowCannotCreate(path, error);
}

void SaveResultFiles(std::string_view folder, CheckMode mode, const GoodLists& lists) {
  for (ProxyKind kind : ResultFilesForMode(mode)) {
    WriteResultFile(PathIn(folder, kind), lists.List(kind));
  }
}

void SaveResultFiles(std::string_view folder, CheckMode mode,
                     const std::function<std::vector<std::string>(ProxyKind)>& snapshot) {
  for (ProxyKind kind : ResultFilesForMode(mode)) {
    // The returned list is a temporary that lives until the write ends, so snapshot can release
    // its lock before any file work starts.
    WriteResultFile(PathIn(folder, kind), snapshot(kind));
  }
}

}  // namespace files
