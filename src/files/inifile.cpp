/*
 * Reads and edits INI text while leaving the untouched lines as they were. IniLookup,
 * IniSectionValues and IniAssign work on text alone, over the offsets LinesOf cuts; IniFile wraps
 * them with file access. Nothing is cached: each read loads the file again, and each write loads
 * it, edits one key and replaces the whole content in the encoding it had.
 */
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

// "a\r\nb" gives {0,1,3} and {3,4,4}; next equals end only for a last line without a break, which
// IniAssign relies on.
std::vector<Line> LinesOf(std::string_view content) {
  std::vector<Line> lines;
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
    lines.push_back({pos, end, next});
    pos = next;
  }
  return lines;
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
    // Only a missing file may start out empty; any other failure, such as a denied folder, stops
    // the edit.
    if (errno == ENOENT) return stored;
    ThrowUnableToWrite(path);
  }
  try {
    stored.text = DecodeTextKeepAll(ReadFileBytes(path), &stored.encoding, &stored.latin1);
  } catch (const FileError&) {
    ThrowUnableToWrite(path);
  }
  return stored;
}

}  // namespace

// The first matching key wins. A key with nothing after "=" gives an empty text, not nullopt, so
// callers can tell it from a missing one.
std::optional<std::string> IniLookup(std::string_view content, std::string_view section,
                                     std::string_view key) {
  bool inSection = false;
  for (const Line& line : LinesOf(content)) {
    const std::string_view text = content.substr(line.begin, line.end - line.begin);
    if (auto name = SectionName(text)) {
      // Only the first section of a name counts.
      if (inSection) return std::nullopt;
      inSection = EqualsNoCaseAscii(*name, section);
      continue;
    }
    std::string_view name;
    std::string_view value;
    if (inSection && SplitKeyLine(text, &name, &value) && EqualsNoCaseAscii(name, key)) {
      return CleanValue(value);
    }
  }
  return std::nullopt;
}

// Keys are dropped and repeated ones kept, so a section can serve as a list in file order; empty
// values are included.
std::vector<std::string> IniSectionValues(std::string_view content, std::string_view section) {
  std::vector<std::string> values;
  bool inSection = false;
  for (const Line& line : LinesOf(content)) {
    const std::string_view text = content.substr(line.begin, line.end - line.begin);
    if (auto name = SectionName(text)) {
      if (inSection) break;
      inSection = EqualsNoCaseAscii(*name, section);
      continue;
    }
    std::string_view name;
    std::string_view value;
    if (inSection && SplitKeyLine(text, &name, &value)) values.push_back(CleanValue(value));
  }
  return values;
}

std::string IniAssign(std::string_view content, std::string_view section, std::string_view key,
                      std::string_view value) {
  // A line break in the value would start a new line and could forge a key or section, so the
  // value ends there. The explicit length 3 is needed because the literal contains a NUL.
  value = value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
  const std::string_view lineBreak = LineBreakOf(content);
  std::string keyLine(key);
  keyLine.append("=").append(value);

  const std::vector<Line> lines = LinesOf(content);
  bool inSection = false;
  bool found = false;
  // Points into lines, which therefore must not change while this is in use.
  const Line* lastOfSection = nullptr;  // last non-blank line of the section
  for (const Line& line : lines) {
    const std::string_view text = content.substr(line.begin, line.end - line.begin);
    if (auto name = SectionName(text)) {
      if (inSection) break;
      if (!found && EqualsNoCaseAscii(*name, section)) {
        inSection = found = true;
        // The header itself counts, so a new key in an empty section lands right below it.
        lastOfSection = &line;
      }
      continue;
    }
    if (!inSection) continue;
    std::string_view name;
    std::string_view oldValue;
    if (SplitKeyLine(text, &name, &oldValue) && EqualsNoCaseAscii(name, key)) {
      // Only this line is rebuilt: the key keeps the file's spelling, blanks around it go, and the
      // old break follows from line.end. Setting port to 90 turns " Port = 80" into "Port=90".
      std::string out(content.substr(0, line.begin));
      out.append(name).append("=").append(value);
      out.append(content.substr(line.end));
      return out;
    }
    // Blank lines closing a section are passed over, so a new key joins the other keys and the gap
    // before the next header remains.
    if (!TrimBlanks(text).empty()) lastOfSection = &line;
  }

  std::string out;
  if (found) {
    out.append(content.substr(0, lastOfSection->next));
    // The section's last line had no break of its own: adding y=2 to "[a]\nx=1" gives
    // "[a]\nx=1\ny=2\n".
    if (lastOfSection->next == lastOfSection->end) out.append(lineBreak);
    out.append(keyLine).append(lineBreak);
    out.append(content.substr(lastOfSection->next));
    return out;
  }
  out.append(content);
  // Keeps the new header from being glued to an unfinished last line.
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out.append(lineBreak);
  out.append("[").append(section).append("]").append(lineBreak);
  out.append(keyLine).append(lineBreak);
  return out;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  std::string content;
  try {
    content = DecodeTextKeepAll(ReadFileBytes(FPath), nullptr);
  } catch (const FileError&) {
    // An unreadable file counts as one without the key, so reading never reports a file failure.
    return std::string(def);
  }
  if (auto value = IniLookup(content, section, key)) return *value;
  return std::string(def);
}

int IniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
  const std::string text = ReadString(section, key, "");
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Hexadecimal is the 32 bits as written: "0xFFFFFFFF" is -1.
    const auto bits = ReadHex32(std::string_view(text).substr(2));
    // Bad hexadecimal falls back to the default and isn't tried as decimal.
    return bits ? static_cast<std::int32_t>(*bits) : def;
  }
  return TryStrToInt(text).value_or(def);
}

std::vector<std::string> IniFile::ReadSectionValues(std::string_view section) const {
  std::string content;
  try {
    content = DecodeTextKeepAll(ReadFileBytes(FPath), nullptr);
  } catch (const FileError&) {
    return {};
  }
  return IniSectionValues(content, section);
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
