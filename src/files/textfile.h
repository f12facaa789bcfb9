// Reading text files: the whole file as bytes, or as text decoded by the
// program's text rules (common/text.h).
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace files {

// Reads a whole file as text (DecodeText). A file that cannot be opened or
// read throws FileError "Cannot open file "<full path>". <system reason>".
// *nulLine, when given, receives the line of a NUL that ended the text
// early, or 0 (see DecodeText).
std::string ReadTextFile(const std::string& path, std::size_t* nulLine = nullptr);

// Reads a whole file as bytes; same failure as ReadTextFile. At most
// limit + 1 bytes are read, so that a caller with a cap tells a file past
// it by the size, without reading a device or an endless pipe to its end.
std::string ReadFileBytes(const std::string& path,
                          std::size_t limit = std::numeric_limits<std::size_t>::max() - 1);

}  // namespace files
