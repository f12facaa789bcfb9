// The sources a list is pulled from, as the operator names them: one a
// line, in a sources file, in the [sources] section of the settings file or
// after --source.
//
//   https://example.org/list.txt          every kind the run's mode checks
//   socks5 https://example.org/s5.txt     the items are checked as socks5 only
//   http /var/lib/lists/http.txt          a local file, tagged
//   # a comment                           skipped, as are blank lines
//
// The tag is the first word when it is http, socks4 or socks5 (any letter
// case) and something follows it; the rest of the line, trimmed, is the
// address. An address that begins with http:// or https:// (any case) is
// fetched; any other is a local file's path. Nothing here touches the
// network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/proxykinds.h"

namespace files {

struct ListSource {
  // The one kind the source's items are checked in; none: the run's mode.
  std::optional<ProxyKind> Kind;
  std::string Address;

  // An http:// or https:// address, as opposed to a local file.
  bool Remote() const;
};

// One line as above; nullopt for a blank line or a comment.
std::optional<ListSource> ReadSourceLine(std::string_view line);
// Every line of a text (SplitLines), in order.
std::vector<ListSource> ReadSourcesText(std::string_view text);
// Every line of a file read as text; throws FileError when it can't be read.
std::vector<ListSource> ReadSourcesFile(const std::string& path);

// The tag of a kind: "http", "socks4", "socks5".
std::string_view KindTag(ProxyKind kind);

// Where the secret of an address stands, as [first, second) of its bytes:
// its password, or a user name without a password (a token, often). The
// credentials are what the HTTP client takes for them, the text between
// "://" and an "@" that comes before the first "/", split at its first ":"
// ("?" and "#" belong to the password there); the secret runs to the last
// such "@", so that a password holding an "@" goes whole. An "@" past the
// first "/" is the path's, unless what stands before that "/" can't be a
// host and port (a port that is not a number): the password then holds the
// "/", and the address could not be fetched as written anyway. nullopt for
// an address without credentials and for a local path.
std::optional<std::pair<std::size_t, std::size_t>> AddressSecret(std::string_view address);

// The address as reports and logs show it: its AddressSecret replaced by
// "***". Local paths are returned unchanged.
std::string MaskedAddress(std::string_view address);

// The source line as reports show it: the tag, a blank and the masked
// address, or the masked address alone.
std::string SourceLabel(const ListSource& source);

// An item found in a tagged source as a proxy line of that kind only
// ("socks5://item"). The item's user and password are percent-encoded
// (every byte but letters, digits and -._~), since a URL line decodes them;
// an item without a kind is returned as it is.
std::string TaggedLine(const std::optional<ProxyKind>& kind, std::string_view item);

}  // namespace files
