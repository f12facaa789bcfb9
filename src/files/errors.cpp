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

std::string NulCutClause(std::size_t line) {
  return "line " + std::to_string(line) +
         ": a NUL character ends the text there; nothing after it was read";
}

std::string NulCutMessage(std::string_view where, std::size_t line) {
  std::string msg(where);
  msg.append(", ").append(NulCutClause(line));
  return msg;
}

std::string FileNulCutMessage(std::string_view path, std::size_t line) {
  std::string where = "File \"";
  where.append(FullPath(path)).append("\"");
  return NulCutMessage(where, line);
}

std::string UnableToWriteMessage(std::string_view path) {
  std::string msg = "Unable to write to ";
  msg.append(path);
  return msg;
}

std::string InvalidIntegerMessage(std::string_view text) {
  // Two single quotes, not one double quote: abc gives ''abc'' is not a valid integer value.
  std::string msg = "''";
  msg.append(text).append("'' is not a valid integer value");
  return msg;
}

std::string FullPath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(path), ec);
  // Without a current directory to build on, the message still names the path as given.
  if (ec) return std::string(path);
  return full.string();
}

}  // namespace files
