/*
 * Collects, counts, joins and trims lines. Splitting and counting all go through ForEachLine, so
 * they agree on what a line is.
 */
#include "files/textlines.h"

namespace files {

// The views point into text and are valid only while its characters stay in place; SplitLines
// copies instead.
std::vector<std::string_view> SplitLineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  ForEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLine(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::size_t LineCount(std::string_view text) {
  std::size_t count = 0;
  ForEachLine(text, [&](std::string_view) { ++count; });
  return count;
}

namespace {

template <typename Lines>
std::string Join(const Lines& lines) {
  // Summing the sizes first lets the text be built in a single allocation.
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + kLineBreak.size();
  std::string text;
  text.reserve(size);
  for (const auto& line : lines) {
    text.append(line);
    text.append(kLineBreak);
  }
  return text;
}

constexpr bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

// No lines give an empty text, while one empty line gives a lone CR LF, which splits back into one
// empty line.
std::string JoinLines(const std::vector<std::string>& lines) { return Join(lines); }
std::string JoinLines(const std::vector<std::string_view>& lines) { return Join(lines); }

std::string_view Trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace files
