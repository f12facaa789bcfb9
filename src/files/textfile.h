// Reading text files: the whole file as bytes, or as text decoded by the
// program's text rules (common/text.h).
#pragma once

#include <cstddef>
#include <string>

namespace files {

// Reads a whole file as text (DecodeText). A file that cannot be opened or
// read throws FileError "Cannot open file "<full path>". <system reason>".
// *nulLine, when given, receives the line of a NUL that ended the text
// early, or 0 (see DecodeText).
std::string ReadTextFile(const std::string& path, std::size_t* nulLine = nullptr);

// Reads a whole file as bytes; same failure as ReadTextFile.
std::string ReadFileBytes(const std::string& path);

}  // namespace files
