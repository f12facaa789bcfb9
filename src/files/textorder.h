// The order of list lines, and sorting whole lists by it while dropping
// duplicates: the bulk form of SortedLineList (proxylist.h) that Load List
// and Parse use on lists of a million lines. The result is exactly that of
// adding the lines one by one to a SortedLineList: sorted, the first of
// equal lines kept, joined with CR LF and trimmed.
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
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace files {

// <0, 0 or >0 as a sorts before, equal to or after b.
int CompareText(std::string_view a, std::string_view b);

struct TextLess {
  bool operator()(std::string_view a, std::string_view b) const { return CompareText(a, b) < 0; }
};

// The lines of the texts (ForEachLine), text after text.
std::string SortedUniqueLinesText(const std::vector<std::string>& texts);

// Entries given part after part, each part in its order.
std::string SortedUniqueEntriesText(const std::vector<std::vector<std::string_view>>& parts);

}  // namespace files
