// The settings file's profile-file rules, on a plain text file:
//
//   [section]          names match regardless of letter case
//   key=value          the value is the text after the first "=", without
//                      leading and trailing blanks and without a matching
//                      pair of enclosing double or single quotes; at most
//                      kMaxValueLength characters are read
//
// The first section of a name and the first key of a name within it count.
// Writing a key replaces its value where it stands, or adds it after the
// last line of its section, or adds the section at the end of the file; the
// file is created when missing and nothing else in it changes (a byte-order
// mark, the encoding and the line breaks stay as they were).
//
// Nothing is cached: every read and every write opens the file anew.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace files {

inline constexpr std::size_t kMaxValueLength = 2047;

// The value of section/key in a file's text, or nullopt when missing.
std::optional<std::string> IniLookup(std::string_view content, std::string_view section,
                                     std::string_view key);

// The values of every key of a section, in the order the file holds them
// (the first section of the name, as for a lookup). Keys are not read: a
// section such as [sources] is a list whose keys only tell its lines apart.
std::vector<std::string> IniSectionValues(std::string_view content, std::string_view section);

// The text with section/key set to value, by the writing rules above. New
// lines end like the text's first line break (CR LF when it has none). A
// value is a single line: it is cut at its first CR, LF or NUL, so that a
// written value can never add keys or sections.
std::string IniAssign(std::string_view content, std::string_view section, std::string_view key,
                      std::string_view value);

class IniFile {
 public:
  explicit IniFile(std::string path) : FPath(std::move(path)) {}

  const std::string& Path() const { return FPath; }

  // A missing or unreadable file and a missing key give def.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // At least three characters beginning with "0x" or "0X": hexadecimal (up
  // to 32 bits, two's complement); otherwise decimal; not an integer: def.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  // IniSectionValues of the file; a missing or unreadable file gives none.
  std::vector<std::string> ReadSectionValues(std::string_view section) const;

  // A failed write throws FileError "Unable to write to <full path>".
  void WriteString(std::string_view section, std::string_view key, std::string_view value) const;
  void WriteInteger(std::string_view section, std::string_view key, int value) const;

 private:
  std::string FPath;
};

}  // namespace files
