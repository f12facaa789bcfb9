// Bytes of a list or settings file to text, on arbitrary bytes: byte-order
// marks, UTF-16 in both orders with or without partners for surrogates,
// invalid UTF-8 and Latin-1. The text is always valid UTF-8 without a NUL;
// reading the bytes from a file gives the same text; decoding for an edit
// and encoding again gives the bytes back where the UTF-16 is well-formed;
// the lines of the text hold no break and join as the text rejoined.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "files/textfile.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Whether the UTF-16 after a mark has whole code units and every surrogate
// with its partner.
bool WellFormedUtf16(std::string_view units, bool bigEndian) {
  if (units.size() % 2 != 0) return false;
  bool wantLow = false;
  for (std::size_t i = 0; i < units.size(); i += 2) {
    const auto a = static_cast<unsigned char>(units[i]);
    const auto b = static_cast<unsigned char>(units[i + 1]);
    const unsigned unit = bigEndian ? (a << 8 | b) : (b << 8 | a);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (wantLow != low) return false;
    wantLow = high;
  }
  return !wantLow;
}

// One file for the whole run, rewritten for each input.
const std::string& ScratchPath() {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz_textdecode_XXXXXX";
    const int fd = ::mkstemp(name);
    Check(fd >= 0);
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

std::string ReadThroughFile(std::string_view bytes) {
  std::FILE* file = std::fopen(ScratchPath().c_str(), "wb");
  Check(file != nullptr);
  Check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
  Check(std::fclose(file) == 0);
  return files::ReadTextFile(ScratchPath());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::string text = DecodeText(bytes);
  Check(IsValidUtf8(text));
  Check(text.find('\0') == std::string::npos);
  Check(ReadThroughFile(bytes) == text);

  TextEncoding encoding = TextEncoding::Plain;
  bool latin1 = false;
  const std::string kept = DecodeTextKeepAll(bytes, &encoding, &latin1);
  // The text for reading is the text for an edit up to its first NUL,
  // unless the bytes without a mark are UTF-8 up to the NUL and not after
  // it: reading decides on the bytes it keeps, an edit on all of them.
  if (encoding != TextEncoding::Utf8Bom) Check(IsValidUtf8(kept));
  const std::string_view beforeNul = std::string_view(bytes).substr(0, bytes.find('\0'));
  if (encoding != TextEncoding::Plain || IsValidUtf8(beforeNul) == IsValidUtf8(bytes))
    Check(SanitizeUtf8(text) == SanitizeUtf8(kept.substr(0, kept.find('\0'))));
  std::size_t bom = 0;
  Check(DetectEncoding(bytes, &bom) == encoding);
  const bool utf16 = encoding == TextEncoding::Utf16LE || encoding == TextEncoding::Utf16BE;
  if (!utf16 ||
      WellFormedUtf16(std::string_view(bytes).substr(bom), encoding == TextEncoding::Utf16BE))
    Check(EncodeText(kept, encoding, latin1) == bytes);

  // Plain bytes: Latin-1 when they are no UTF-8.
  Check(IsValidUtf8(SanitizeUtf8(bytes)));
  Check((SanitizeUtf8(bytes) == bytes) == IsValidUtf8(bytes));
  Check(Utf8ToLatin1(Latin1ToUtf8(bytes)) == bytes);

  const std::vector<std::string> lines = SplitLines(text);
  Check(lines.size() == LineCount(text));
  for (const std::string& line : lines) Check(line.find_first_of("\r\n") == std::string::npos);
  Check(JoinLines(lines) == RejoinLines(text));
  return 0;
}
