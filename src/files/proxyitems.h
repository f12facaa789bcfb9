// The extended Parse of the command line (--parse=extended): besides the
// address-and-port items of Parse (proxylist.h), it keeps
//
//   user:pass@a.b.c.d:port    an item with the credentials right before it
//   [v6]:port                 an IPv6 address in brackets, a colon and a
//                             port of 1 to 9 digits
//   user:pass@[v6]:port
//
// The credentials are the characters right before the "@" back to a blank
// or control character, a quote, a bracket, a brace, a comma, a semicolon,
// or the end of the item before; they must hold a ":" after a user that is
// not empty. Items are found left to right and never overlap. Entries,
// sorting and duplicates follow the rules of Parse.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace files {

// The items of one line, in order: views into it.
std::vector<std::string_view> FindExtendedItems(std::string_view line);

// Parse with the items above: the new text of the proxy box.
std::string ParseProxiesExtended(std::string_view text,
                                 const std::function<void()>& betweenLines = {});

}  // namespace files
