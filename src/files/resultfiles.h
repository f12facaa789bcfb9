// The result files http.txt, socks4.txt and socks5.txt beside the program:
// the lines of a good list, each followed by CR LF, written as the bytes the
// lines hold (no byte-order mark; an empty list gives a file of 0 bytes).
//
// Which files a save writes depends on the check mode selected at that moment:
//   0 ALL         http.txt, socks4.txt, socks5.txt
//   1 HTTP        http.txt
//   2 SOCKS4      socks4.txt
//   3 SOCKS5      socks5.txt
//   4 SOCKS(4/5)  socks4.txt, socks5.txt
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/proxykinds.h"
#include "files/wholefile.h"

namespace files {

// "http.txt", "socks4.txt" or "socks5.txt": the file of a kind's good list.
std::string_view ResultFileName(ProxyKind kind);

// The kinds whose files a mode writes, in writing order; empty for a tag
// outside 0..4.
std::span<const ProxyKind> ResultFilesForMode(CheckMode mode);

// Creates or overwrites one result file, whole or not at all (wholefile.h);
// a list with a credential in any line gives a file only its owner may
// read. A file that cannot be created or written in full throws FileError
// "Cannot create file "<full path>". <system reason>", and the old file
// stays as it was.
void WriteResultFile(const std::string& path, const std::vector<std::string>& lines);

// Creates or overwrites a file with the bytes of `text`, as above.
void WriteWholeFile(const std::string& path, std::string_view text, FileAccess access);

// Writes the files of mode into folder (which ends with a separator), in
// order; the first failure throws and the files after it are not written.
// `lists` is a copy the caller took under its lock.
void SaveResultFiles(std::string_view folder, CheckMode mode, const GoodLists& lists);

// As above, taking each list just before its file is written: snapshot(kind)
// is called once per file and must copy the list under the caller's lock;
// the file is then written outside it.
void SaveResultFiles(std::string_view folder, CheckMode mode,
                     const std::function<std::vector<std::string>(ProxyKind)>& snapshot);

}  // namespace files
