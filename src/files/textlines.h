// Line rules of the window side, on UTF-8 text.
//
// Splitting: a line ends at CR LF, at a lone CR or at a lone LF; a break at
// the very end adds no line; an empty line inside the text is a line.
// Joining: every line is followed by CR LF, the last one included.
// Trimming: characters of code 32 or less go at both ends. In UTF-8 those
// are single bytes and never part of a longer sequence, so trimming bytes
// is trimming characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace files {

inline constexpr std::string_view kLineBreak = "\r\n";

// The lines of a text, as views into it.
std::vector<std::string_view> SplitLineViews(std::string_view text);
std::vector<std::string> SplitLines(std::string_view text);

// Calls visit(line) for each line, in order, without building a list.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  const std::size_t size = text.size();
  while (pos < size) {
    std::size_t end = pos;
    while (end < size && text[end] != '\r' && text[end] != '\n') ++end;
    visit(text.substr(pos, end - pos));
    if (end < size && text[end] == '\r' && end + 1 < size && text[end + 1] == '\n') ++end;
    pos = end + 1;
  }
}

// The number of lines SplitLines gives: 0 for an empty text.
std::size_t LineCount(std::string_view text);

std::string JoinLines(const std::vector<std::string>& lines);
std::string JoinLines(const std::vector<std::string_view>& lines);

std::string_view Trim(std::string_view text);

}  // namespace files
