// The settings file's key reader and writer on arbitrary text. The input
// is "section \xff key \xff value \xff file text". After IniAssign, IniLookup
// gives the value cut at its first CR, LF or NUL, without outer blanks and
// a pair of enclosing quotes, at most kMaxValueLength characters; every
// other key of the file reads as before; assigning the same value again
// changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/inifile.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A section or key name as the program writes them: printable, no blank,
// no "=" and no bracket.
bool IsName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 127 && c != '=' && c != '[' && c != ']';
  });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string ExpectedValue(std::string_view value) {
  value = value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)));
  value = TrimBlanks(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
    if (chars++ == files::kMaxValueLength) return std::string(value.substr(0, i));
  }
  return std::string(value);
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Fold(x) == Fold(y); });
}

// Section and key names the file text may hold, a few of each.
void CollectNames(std::string_view content, std::vector<std::string>& sections,
                  std::vector<std::string>& keys) {
  constexpr std::size_t kMaxNames = 8;
  std::size_t pos = 0;
  while (pos <= content.size()) {
    std::size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = TrimBlanks(content.substr(pos, end - pos));
    if (!line.empty() && line.front() == '[') {
      if (sections.size() < kMaxNames)
        sections.emplace_back(TrimBlanks(line.substr(1, line.find(']') - 1)));
    } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
      if (keys.size() < kMaxNames) keys.emplace_back(TrimBlanks(line.substr(0, eq)));
    }
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[4];
  std::string_view rest = input;
  for (int i = 0; i < 3; ++i) {
    const auto mark = rest.find('\xff');
    if (mark == std::string_view::npos) return 0;
    parts[i] = rest.substr(0, mark);
    rest = rest.substr(mark + 1);
  }
  parts[3] = rest;
  const std::string_view section = parts[0];
  const std::string_view key = parts[1];
  const std::string_view value = parts[2];
  const std::string_view content = parts[3];
  if (!IsName(section) || !IsName(key)) return 0;

  const std::string edited = files::IniAssign(content, section, key, value);
  Check(files::IniLookup(edited, section, key) == ExpectedValue(value));
  Check(files::IniAssign(edited, section, key, value) == edited);

  std::vector<std::string> sections{std::string(section)};
  std::vector<std::string> keys{std::string(key)};
  CollectNames(content, sections, keys);
  for (const std::string& s : sections) {
    for (const std::string& k : keys) {
      if (SameName(s, section) && SameName(k, key)) continue;
      Check(files::IniLookup(edited, s, k) == files::IniLookup(content, s, k));
    }
  }
  return 0;
}
