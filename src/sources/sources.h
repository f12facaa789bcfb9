#pragma once
// Lists from sources: every source fetched (an http or https address, over
// the program's own client, directly) or read (a local file), the items of
// the extended Parse taken out of whatever text it holds (plain lines,
// HTML, JSON), and the whole merged without duplicates, the first
// occurrence kept, in the order of the sources. A tagged source's items
// become lines of that kind only ("socks5://1.2.3.4:1080"), so the same
// address under two tags is two lines and is checked in both kinds.
//
// One source failing never stops the others; each gets a report line.
// Addresses are shown with their credentials masked (files/sourcelist.h),
// in reports as in failures: nothing here writes a log.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/runconfig.h"
#include "files/sourcelist.h"

class TDeadline;
class THTTPClient;

// ---- limits ----------------------------------------------------------------

// A source's body, and a gzip body once unpacked, may be this large; past
// it the source fails as too large (a list of a million lines is some
// 25 MiB).
inline constexpr std::size_t kSourceMaxBytes = 64 * 1024 * 1024;
// Redirects followed for one source before it fails.
inline constexpr int kSourceMaxRedirects = 5;
// Sources fetched at once.
inline constexpr int kSourcesAtOnce = 8;
// Longest header line, and most bytes of an answer's head.
inline constexpr int kSourceMaxHeaderLine = 64 * 1024;
inline constexpr std::size_t kSourceMaxHeaderBlock = 256 * 1024;
// The Timeout bounds every wait; this bounds a source as a whole, its
// redirects included, so that a server sending a byte just within each
// wait can't hold a run for ever, nor a chain of redirects multiply it.
inline constexpr int kSourceMaxMs = 5 * 60 * 1000;
// Gzip members that unpack to nothing, in one body, before it is refused:
// a real list is one member, or a few joined; millions of empty ones only
// cost time.
inline constexpr std::size_t kSourceMaxEmptyGzipMembers = 1024;

// ----------------------------------------------------------------------------

struct SourcesConfig {
  // Every wait of a fetch (connect, handshake, each read), in ms.
  int TimeoutMs = kDefaultTimeoutMs;
  // The certificate rules of an https source, as for an https test address.
  bool VerifyCert = true;
  std::string CAFile;
  int AtOnce = kSourcesAtOnce;
  // What one source may take in all, redirects included, in ms.
  int SourceMs = kSourceMaxMs;
};

struct SourceReport {
  // The source as the operator named it, credentials masked.
  std::string Label;
  // Why the source gave nothing; "" when it was read.
  std::string Error;
  // Items it held, and those no source before it (or itself) had.
  std::size_t Found = 0;
  std::size_t New = 0;
  // The line of a NUL that ended the source's text early, or 0: nothing
  // after it was read.
  std::size_t NulLine = 0;
};

struct SourcesResult {
  // The merged proxy lines, in the order first found.
  std::vector<std::string> Lines;
  // One per source, in the order of the sources.
  std::vector<SourceReport> Reports;

  // At least one source was read (perhaps without an item).
  bool AnyRead() const;
};

// One report as a line: "socks5 https://host/list.txt: 120 found, 100 new"
// or "https://host/x: HTTP 404 Not Found"; a text cut at a NUL adds
// "; line 7: a NUL character ends the text there; nothing after it was
// read".
std::string SourceReportLine(const SourceReport& report);

// The merged lines as a text: every line followed by LF.
std::string SourcesListText(const std::vector<std::string>& lines);

// Items of a text as the extended Parse finds them, each as a line of the
// source's kind, appended to `out` with LF after each; the count.
std::size_t ExtractSourceItems(std::string_view text, const std::optional<ProxyKind>& kind,
                               std::string& out);

// A fetch of sources that another thread may cut short.
class SourcesFetch {
 public:
  // Blocks until every source has been fetched or has failed.
  SourcesResult Run(const std::vector<files::ListSource>& sources, const SourcesConfig& config);
  // Any thread: the fetches in flight fail at their next socket step (an
  // unpacking at its next piece), and the sources not begun fail at once.
  void Abort();
  bool Aborted() const { return FAborted.load(); }

 private:
  // Registers a client while it fetches, so that Abort reaches it; false
  // once aborted.
  bool Enter(THTTPClient* client);
  void Leave(THTTPClient* client);
  // The body of a remote source, or its failure in `error`.
  std::optional<std::string> FetchRemote(const std::string& address, const SourcesConfig& config,
                                         std::string& error);
  // The steps of a fetch: the exchanges up to the document, following
  // redirects within the source's deadline, and its body unpacked.
  bool FollowToDocument(THTTPClient& client, std::string url, const TDeadline& whole, int sourceMs,
                        std::string& error);
  std::optional<std::string> UnpackedBody(THTTPClient& client, std::string& error);
  // The bytes of one source, fetched or read from its file.
  std::optional<std::string> ReadSource(const files::ListSource& source,
                                        const SourcesConfig& config, std::string& error);

  std::mutex FMutex;
  std::vector<THTTPClient*> FClients;  // guarded by FMutex
  std::atomic<bool> FAborted{false};
};

// SourcesFetch().Run(sources, config).
SourcesResult FetchSources(const std::vector<files::ListSource>& sources,
                           const SourcesConfig& config);
