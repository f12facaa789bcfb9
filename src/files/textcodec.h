// Decoding text files and bodies into the program's UTF-8 text.
//
// A byte-order mark decides the encoding and is dropped:
//   EF BB BF  UTF-8      FF FE  UTF-16 little-endian      FE FF  UTF-16 big-endian
// Without one the bytes are UTF-8 when they form valid UTF-8, and Latin-1
// (the 8-bit code page of this program) otherwise. The text ends at its
// first NUL character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace files {

enum class TextEncoding : unsigned char { Plain, Utf8Bom, Utf16LE, Utf16BE };

// The encoding a byte-order mark at the start of bytes announces (Plain
// when there is none) and the mark's length.
TextEncoding DetectEncoding(std::string_view bytes, std::size_t* bomLength = nullptr);

bool IsValidUtf8(std::string_view bytes);
std::string Latin1ToUtf8(std::string_view bytes);
// Characters beyond U+00FF become replacement.
std::string Utf8ToLatin1(std::string_view text, char replacement = '?');

// Bytes to UTF-8 text by the rules above, cut at the first NUL.
std::string DecodeText(std::string bytes);

// As DecodeText but without the NUL cut, reporting the encoding found, so
// that a file edited in place can be written back as it came
// (EncodeText(DecodeTextKeepAll(b, &e), e, wasLatin1) == b for any b whose
// UTF-16 is well-formed).
std::string DecodeTextKeepAll(std::string bytes, TextEncoding* encoding, bool* latin1 = nullptr);
std::string EncodeText(std::string_view text, TextEncoding encoding, bool latin1);

// Reads a whole file as text (DecodeText). A file that cannot be opened or
// read throws FileError "Cannot open file "<full path>". <system reason>".
std::string ReadTextFile(const std::string& path);

// Reads a whole file as bytes; same failure as ReadTextFile.
std::string ReadFileBytes(const std::string& path);

}  // namespace files
