// Failures of the file side. The window shows what() in an error box, so
// every message is the exact text the operator is meant to read.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace files {

// A file that could not be opened, created, read or written.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that was expected to be an integer and is not one.
class ConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Cannot open file "<path>". <reason>"
std::string CannotOpenMessage(std::string_view path, std::string_view reason);
// "Cannot create file "<path>". <reason>"
std::string CannotCreateMessage(std::string_view path, std::string_view reason);
// "Unable to write to <path>"
std::string UnableToWriteMessage(std::string_view path);
// "<where>, line <line>: a NUL character ends the text there; nothing
// after it was read". `where` names the source as the sentence begins:
// "File "<path>"", "Standard input".
std::string NulCutMessage(std::string_view where, std::size_t line);
// "line <line>: a NUL character ends the text there; nothing after it was
// read", for a report that names its source before it.
std::string NulCutClause(std::size_t line);
// The same for a file, by its full path.
std::string FileNulCutMessage(std::string_view path, std::size_t line);
// "''<text>'' is not a valid integer value"
std::string InvalidIntegerMessage(std::string_view text);

// The absolute form of a path as shown in messages (no file system access
// beyond the current directory; the path need not exist).
std::string FullPath(std::string_view path);

}  // namespace files
