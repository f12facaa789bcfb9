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
// A file is read whole and at most kIniMaxBytes of it: a larger one is
// refused. An IniFile opens the file anew for every read and every write;
// an IniText is a file's text read once, for many lookups.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace files {

inline constexpr std::size_t kMaxValueLength = 2047;
// A settings file holds a dozen keys and a list of sources: 1 MiB is some
// ten thousand source lines of a hundred characters, beyond any real list,
// while a file past it (a mistake, or one planted to stall the start) would
// be read at every start and rewritten whole at every setting saved.
inline constexpr std::size_t kIniMaxBytes = 1024 * 1024;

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

// "Settings file "<path>" is over 1 MiB, more than a settings file may
// hold; it was not read"
std::string IniTooLargeMessage(std::string_view path);

// A file's text as the reads take it; "" for a missing or unreadable file.
// Throws FileError (IniTooLargeMessage, with the full path) for a file past
// kIniMaxBytes.
std::string ReadIniText(const std::string& path);

class IniText {
 public:
  IniText() = default;
  explicit IniText(std::string content) : FContent(std::move(content)) {}

  // A missing key gives def.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // At least three characters beginning with "0x" or "0X": hexadecimal (up
  // to 32 bits, two's complement); otherwise decimal; not an integer: def.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  std::vector<std::string> ReadSectionValues(std::string_view section) const;

 private:
  std::string FContent;
};

class IniFile {
 public:
  explicit IniFile(std::string path) : FPath(std::move(path)) {}

  const std::string& Path() const { return FPath; }

  // The IniText reads of the file as it is now; a missing, unreadable or
  // too large file gives def (or no values).
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  std::vector<std::string> ReadSectionValues(std::string_view section) const;

  // A failed write throws FileError "Unable to write to <full path>"; one
  // into a file past kIniMaxBytes, IniTooLargeMessage.
  void WriteString(std::string_view section, std::string_view key, std::string_view value) const;
  void WriteInteger(std::string_view section, std::string_view key, int value) const;

 private:
  std::string FPath;
};

}  // namespace files
