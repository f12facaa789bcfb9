#include "files/resultfiles.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/text.h"
#include "files/errors.h"
#include "files/wholefile.h"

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
  const bool credentials = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return ProxyLineHoldsCredentials(line);
  });
  WriteWholeFile(path, JoinLines(lines), credentials ? FileAccess::OwnerOnly : FileAccess::Usual);
}

void WriteWholeFile(const std::string& path, std::string_view text, FileAccess access) {
  if (const int error = ReplaceFileContent(path, text, access)) ThrowCannotCreate(path, error);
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
