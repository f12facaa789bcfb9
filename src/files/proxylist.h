// Proxy list input: the sorted list without duplicates, Load List and Parse.
//
// Order (CompareText): case-insensitive and character by character, with
// every character in one of four classes that sort in this order:
//   1. blanks and control characters (code 32 or less)
//   2. punctuation and symbols
//   3. digits 0-9
//   4. letters
// Within a class characters sort by code point, letters by their lower-case
// form (ASCII and Latin-1 letters; other letters by code point, after z).
// A text that is a prefix of another sorts first. The order is the
// program's own and does not depend on the process locale, so
//   1.2.3.4:80 < 1.2.3.40:80 < 10.0.0.1:80
//
// Duplicates: two lines are duplicates when CompareText finds them equal,
// which is exactly when they are equal ignoring the case of letters. The
// line added first stays.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace files {

// <0, 0 or >0 as a sorts before, equal to or after b.
int CompareText(std::string_view a, std::string_view b);

struct TextLess {
  bool operator()(std::string_view a, std::string_view b) const { return CompareText(a, b) < 0; }
};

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
