// Sorting whole lists by CompareText (proxylist.h) and dropping duplicates,
// the bulk form of SortedLineList that Load List and Parse use on lists of a
// million lines. The result is exactly that of adding the lines one by one
// to a SortedLineList: sorted, the first of equal lines kept, joined with
// CR LF and trimmed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace files {

// The lines of the texts (ForEachLine), text after text.
std::string SortedUniqueLinesText(const std::vector<std::string>& texts);

// Entries given part after part, each part in its order.
std::string SortedUniqueEntriesText(const std::vector<std::vector<std::string_view>>& parts);

}  // namespace files
