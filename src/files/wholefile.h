// Files written whole or not at all. The result lists and the settings are
// the operator's data: a kill, a crash or a full disk in the middle of a
// save must leave yesterday's file as it was, never an empty or cut one.
//
// The bytes go to a new file in the same folder, are flushed to the disk,
// and the new file is then renamed over the old one, which the file system
// does in one step. Readers see the old file or the new one, nothing between.
//
// The new file belongs to the process that writes it. It takes the old
// file's permission bits and, where the process may set it, its group when
// the old file was the writer's own; a file another user owned is replaced
// by a new one of the usual mode, and its owner is never carried over. A
// file that holds a credential is readable by its owner only: it is
// created so, and a wider old mode loses its group and other bits.
#pragma once

#include <string>
#include <string_view>

namespace files {

enum class FileAccess {
  Usual,      // a new file gets the usual mode (0666 less the umask)
  OwnerOnly,  // the file holds a credential
};

// The failure of a write that met a symbolic link it may not follow: one
// that another user owns, in a sticky folder every user may write, where
// the folder's owner did not make it. No errno takes this value.
inline constexpr int kUnsafeLink = -1;

// Replaces the content of the file at path (created when missing) with
// bytes. A path that is a symbolic link writes the file it points to, and
// the link stays; a link that may not be followed is refused with
// kUnsafeLink and nothing is written. An existing file that the process
// may not write is left alone, as opening it for writing would have
// refused; a device or a pipe is written as it is. Returns 0, kUnsafeLink,
// or the errno of the step that failed; then the old file is unchanged and
// no new file is left behind.
int ReplaceFileContent(const std::string& path, std::string_view bytes, FileAccess access);

// The file a write to path lands in, every symbolic link followed by the
// rule above: 0 with the file's path in target, kUnsafeLink for a link
// that may not be followed, or the errno of a link that can't be read.
// For writers that open the file themselves (the store).
int FollowedPath(const std::string& path, std::string* target);

// The reason a failure of ReplaceFileContent gives the operator: the
// system's text for an errno, and what was refused for kUnsafeLink.
std::string ReplaceErrorText(int error);

// Whether a proxy line carries a user or a password, in any of the forms a
// proxy line may take ("user:pass@host:port", "host:port:user:pass",
// "[v6]:port:user:pass", "scheme://user:pass@host:port"). A line that only
// looks like one counts too: a tighter file mode is the safe side.
bool ProxyLineHoldsCredentials(std::string_view line);

// Whether a text holds an address with user information
// ("scheme://user:pass@host/..."), such as a judge address with a login.
bool TextHoldsUrlCredentials(std::string_view text);

}  // namespace files
