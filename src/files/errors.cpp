#include "files/errors.h"

#include <filesystem>
#include <system_error>

namespace files {

std::string CannotOpenMessage(std::string_view path, std::string_view reason) {
  std::string msg = "Cannot open file \"";
  msg.append(path).append("\". ").append(reason);
  return msg;
}

std::string CannotCreateMessage(std::string_view path, std::string_view reason) {
  std::string msg = "Cannot create file \"";
  msg.append(path).append("\". ").append(reason);
  return msg;
}

std::string UnableToWriteMessage(std::string_view path) {
  std::string msg = "Unable to write to ";
  msg.append(path);
  return msg;
}

std::string InvalidIntegerMessage(std::string_view text) {
  std::string msg = "''";
  msg.append(text).append("'' is not a valid integer value");
  return msg;
}

std::string FullPath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return std::string(path);
  return full.string();
}

}  // namespace files
