#include "files/inifile.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/ascii.h"
#include "common/numbers.h"
#include "common/text.h"
#include "files/errors.h"
#include "files/intconv.h"
#include "files/textfile.h"
#include "files/wholefile.h"

namespace files {

namespace {

// One line of the file: its text and the break that ends it ("" for a last
// line without one). Offsets are into the whole text.
struct Line {
  std::size_t begin;
  std::size_t end;   // end of the text, start of the break
  std::size_t next;  // start of the next line
};

// Calls visit(line) for each line in order until it returns false. Lines
// are found as they are visited: a file of millions of empty lines costs
// no record for each.
template <typename Visit>
void ForEachIniLine(std::string_view content, Visit&& visit) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = pos;
    while (end < content.size() && content[end] != '\r' && content[end] != '\n') ++end;
    std::size_t next = end;
    if (next < content.size()) {
      const bool crLf =
          content[next] == '\r' && next + 1 < content.size() && content[next + 1] == '\n';
      next += crLf ? 2u : 1u;
    }
    if (!visit(Line{pos, end, next})) return;
    pos = next;
  }
}

// The name of a section header line ("[name]", the closing bracket may be
// missing), or nullopt for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
  // Text after the bracket is ignored: "[ Main ] x" names "Main".
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  const std::size_t close = line.find(']');
  if (close != std::string_view::npos) line = line.substr(0, close);
  return TrimBlanks(line);
}

// Splits "key=value" at its first "="; false when the line has none.
bool SplitKeyLine(std::string_view line, std::string_view* key, std::string_view* value) {
  // Later "=" signs belong to the value, so "url=a?b=c" has the key "url" and the value "a?b=c".
  // The value stays untrimmed here; CleanValue does that.
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = TrimBlanks(line.substr(0, eq));
  *value = line.substr(eq + 1);
  return true;
}

std::string CleanValue(std::string_view raw) {
  std::string_view value = TrimBlanks(raw);
  // One matching pair of quotes is removed after the trimming, so blanks inside the quotes
  // survive. The size test keeps a lone quote from matching itself.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  // Cut after kMaxValueLength characters, never inside a UTF-8 sequence.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) don't count as characters, so the cut below can only
    // fall on the first byte of one.
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxValueLength) {
      value = value.substr(0, i);
      break;
    }
    ++chars;
  }
  return std::string(value);
}

// The first break in the text decides for every line added; a text without one gets CR LF.
std::string_view LineBreakOf(std::string_view content) {
  const std::size_t at = content.find_first_of("\r\n");
  if (at == std::string_view::npos) return "\r\n";
  if (content[at] == '\n') return "\n";
  return (at + 1 < content.size() && content[at + 1] == '\n') ? "\r\n" : "\r";
}

// Carries how the file was encoded along with its text, so that WriteString can put it back the
// same way.
struct StoredText {
  std::string text;
  TextEncoding encoding = TextEncoding::Plain;
  bool latin1 = false;
};

[[noreturn]] void ThrowUnableToWrite(const std::string& path) {
  throw FileError(UnableToWriteMessage(FullPath(path)));
}

// The file's current text for an edit; a missing file is an empty one. A
// file that exists but cannot be read is not overwritten: its content
// would be lost.
StoredText ReadForEdit(const std::string& path) {
  StoredText stored;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return stored;
    ThrowUnableToWrite(path);
  }
  std::string bytes;
  try {
    bytes = ReadFileBytes(path, kIniMaxBytes);
  } catch (const FileError&) {
    ThrowUnableToWrite(path);
  }
  // Edited, it would be rewritten whole at every write.
  if (bytes.size() > kIniMaxBytes) throw FileError(IniTooLargeMessage(FullPath(path)));
  stored.text = DecodeTextKeepAll(std::move(bytes), &stored.encoding, &stored.latin1);
  return stored;
}

}  // namespace

std::optional<std::string> IniLookup(std::string_view content, std::string_view section,
                                     std::string_view key) {
  bool inSection = false;
  std::optional<std::string> found;
  ForEachIniLine(content, [&](const Line& line) {
    const std::string_view text = content.substr(line.begin, line.end - line.begin);
    if (auto name = SectionName(text)) {
      // Only the first section of a name counts.
      if (inSection) return false;
      inSection = EqualsNoCaseAscii(*name, section);
      return true;
    }
    std::string_view name;
    std::string_view value;
    if (inSection && SplitKeyLine(text, &name, &value) && EqualsNoCaseAscii(name, key)) {
      found = CleanValue(value);
      return false;
    }
    return true;
  });
  return found;
}

std::vector<std::string> IniSectionValues(std::string_view content, std::string_view section) {
  std::vector<std::string> values;
  bool inSection = false;
  ForEachIniLine(content, [&](const Line& line) {
    const std::string_view text = content.substr(line.begin, line.end - line.begin);
    if (auto name = SectionName(text)) {
      if (inSection) return false;
      inSection = EqualsNoCaseAscii(*name, section);
      return true;
    }
    std::string_view name;
    std::string_view value;
    if (inSection && SplitKeyLine(text, &name, &value)) values.push_back(CleanValue(value));
    return true;
  });
  return values;
}

std::string IniAssign(std::string_view content, std::string_view section, std::string_view key,
                      std::string_view value) {
  value = value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
  const std::string_view lineBreak = LineBreakOf(content);
  std::string keyLine(key);
  keyLine.append("=").append(value);

  bool inSection = false;
  bool found = false;
  std::optional<Line> lastOfSection;  // last non-blank line of the section
  std::optional<std::string> replaced;
  ForEachIniLine(content, [&](const Line& line) {
    const std::string_view text = content.substr(line.begin, line.end - line.begin);
    if (auto name = SectionName(text)) {
      if (inSection) return false;
      if (!found && EqualsNoCaseAscii(*name, section)) {
        inSection = found = true;
        lastOfSection = line;
      }
      return true;
    }
    if (!inSection) return true;
    std::string_view name;
    std::string_view oldValue;
    if (SplitKeyLine(text, &name, &oldValue) && EqualsNoCaseAscii(name, key)) {
      std::string out(content.substr(0, line.begin));
      out.append(name).append("=").append(value);
      out.append(content.substr(line.end));
      replaced = std::move(out);
      return false;
    }
    if (!TrimBlanks(text).empty()) lastOfSection = line;
    return true;
  });
  if (replaced) return std::move(*replaced);

  std::string out;
  if (found) {
    out.append(content.substr(0, lastOfSection->next));
    if (lastOfSection->next == lastOfSection->end) out.append(lineBreak);
    out.append(keyLine).append(lineBreak);
    out.append(content.substr(lastOfSection->next));
    return out;
  }
  out.append(content);
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.append(lineBreak);
  out.append("[").append(section).append("]").append(lineBreak);
  out.append(keyLine).append(lineBreak);
  return out;
}

std::string IniTooLargeMessage(std::string_view path) {
  std::string msg = "Settings file \"";
  msg.append(path).append("\" is over ").append(std::to_string(kIniMaxBytes >> 20));
  msg.append(" MiB, more than a settings file may hold; it was not read");
  return msg;
}

std::string ReadIniText(const std::string& path) {
  std::string bytes;
  try {
    bytes = ReadFileBytes(path, kIniMaxBytes);
  } catch (const FileError&) {
    return {};
  }
  if (bytes.size() > kIniMaxBytes) throw FileError(IniTooLargeMessage(FullPath(path)));
  return DecodeTextKeepAll(std::move(bytes), nullptr);
}

std::string IniText::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  if (auto value = IniLookup(FContent, section, key)) return *value;
  return std::string(def);
}

int IniText::ReadInteger(std::string_view section, std::string_view key, int def) const {
  const std::string text = ReadString(section, key, "");
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Hexadecimal is the 32 bits as written: "0xFFFFFFFF" is -1.
    const auto bits = ReadHex32(std::string_view(text).substr(2));
    return bits ? static_cast<std::int32_t>(*bits) : def;
  }
  return TryStrToInt(text).value_or(def);
}

std::vector<std::string> IniText::ReadSectionValues(std::string_view section) const {
  return IniSectionValues(FContent, section);
}

namespace {

// The file's text for one reading: none when it is missing, unreadable or
// past the cap.
IniText ReadForLookup(const std::string& path) {
  try {
    return IniText(ReadIniText(path));
  } catch (const FileError&) {
    return IniText();
  }
}

}  // namespace

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  return ReadForLookup(FPath).ReadString(section, key, def);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
  return ReadForLookup(FPath).ReadInteger(section, key, def);
}

std::vector<std::string> IniFile::ReadSectionValues(std::string_view section) const {
  return ReadForLookup(FPath).ReadSectionValues(section);
}

void IniFile::WriteString(std::string_view section, std::string_view key,
                          std::string_view value) const {
  StoredText stored = ReadForEdit(FPath);
  const std::string edited = IniAssign(stored.text, section, key, value);
  // Judged on the whole edited text, not the new value alone: writing a harmless key must not open
  // up a file whose other lines hold credentials.
  const FileAccess access =
      TextHoldsUrlCredentials(edited) ? FileAccess::OwnerOnly : FileAccess::Usual;
  if (ReplaceFileContent(FPath, EncodeText(edited, stored.encoding, stored.latin1), access) != 0)
    ThrowUnableToWrite(FPath);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int value) const {
  WriteString(section, key, std::to_string(value));
}

}  // namespace files
