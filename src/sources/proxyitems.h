// The extended Parse of the command line (--parse=extended): besides the
// address-and-port items of Parse (proxylist.h), it keeps
//
//   user:pass@a.b.c.d:port    an item with the credentials right before it
//   [v6]:port                 an IPv6 address in brackets, a colon and a
//                             port
//   user:pass@[v6]:port
//
// The credentials are the characters right before the "@" back to a blank
// or control character, a quote, a bracket, a brace, a comma, a semicolon,
// or the end of the item before, and after the last "://" in them; they
// must hold a ":" after a user that is not empty. Items are found left to right and never overlap.
// Entries, sorting and duplicates follow the rules of Parse.
//
// Items are kept only as the check takes them (engine/check/proxyline.h): the
// IPv6 address by IsIPv6Literal, zone included, no octet of an IPv4
// address above 255, and the port 1 to 65535 in at most five digits. An
// item of Parse with any other octet or port (999.1.1.1:80, 1.2.3.4:0) is
// dropped, credentials and all. The sources read their items here too.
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
