// Proxy list input: the sorted list without duplicates, Load List and Parse.
//
// Lists are sorted by CompareText (files/textorder.h). Duplicates: two
// lines are duplicates when CompareText finds them equal, which is exactly
// when they are equal ignoring the case of letters. The line added first
// stays.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace files {

// A sorted list of lines that drops duplicates. Add puts a line at its
// sorted place (the list keeps the first of equal lines).
class SortedLineList {
 public:
  // True when the line was added, false when an equal line was there.
  bool Add(std::string_view line);
  // Adds every line of a text (SplitLines).
  void AddText(std::string_view text);
  void Clear() { FLines.clear(); }

  const std::vector<std::string>& Lines() const { return FLines; }
  std::size_t Count() const { return FLines.size(); }
  // The lines joined with CR LF after every line.
  std::string Text() const;

 private:
  std::vector<std::string> FLines;
};

// Load List: the union of the lines of every file, sorted, each distinct
// line once (the first read stays), joined with CR LF and trimmed - the new
// text of the proxy box. Files are read in the given order as text
// (ReadTextFile). The first file that cannot be read throws FileError
// "Cannot open file "<full path>". <reason>" and the files after it are not
// read; the caller then leaves the box empty. A file whose text a NUL
// ended early still gives the lines before it; `cuts`, when given,
// receives a message for each such file (FileNulCutMessage), in the order
// of the paths.
std::string LoadList(const std::vector<std::string>& paths,
                     std::vector<std::string>* cuts = nullptr);

// The address-and-port items of one line: every non-overlapping match of
// \d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\:\d{1,9}, leftmost first, ASCII
// digits only, no range check, no word boundaries.
std::vector<std::string_view> FindAddressItems(std::string_view line);

// Parse: for each line of text with at least one item, one entry holding
// its items in order joined by a single CR; the entries sorted without
// duplicates, joined with CR LF and trimmed - the new text of the proxy
// box. betweenLines, when set, is called before each line (the window lets
// waiting events run there).
std::string ParseProxies(std::string_view text, const std::function<void()>& betweenLines = {});

}  // namespace files
