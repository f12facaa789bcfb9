#include "sources/sources.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/ascii.h"
#include "common/deadline.h"
#include "common/sidebyside.h"
#include "common/text.h"
#include "files/errors.h"
#include "files/textfile.h"
#include "net/http/httpclient.h"
#include "net/socket/sockerrors.h"
#include "net/socket/tcpblocksocket.h"
#include "sources/proxyitems.h"

namespace {

// ---- answers ---------------------------------------------------------------

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCaseAscii(text.substr(0, prefix.size()), prefix);
}

// The value of the first header line of that name, trimmed; the status
// line before the header lines never matches a name followed by ":".
std::optional<std::string> HeaderValue(const std::vector<std::string>& lines,
                                       std::string_view name) {
  for (const std::string& line : lines) {
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name))
      return std::string(Trim(std::string_view(line).substr(name.size() + 1)));
  }
  return std::nullopt;
}

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Where a Location header points, from the address that gave it: an
// absolute address as it is, "//host/x" with the same scheme, "/x" on the
// same server (credentials kept, since it is the same server), and "x"
// beside the current path.
std::string ResolveLocation(const std::string& base, std::string_view location) {
  if (StartsWithNoCase(location, "http://") || StartsWithNoCase(location, "https://"))
    return std::string(location);
  const std::size_t schemeEnd = base.find("://");
  if (location.starts_with("//")) return base.substr(0, schemeEnd + 1) + std::string(location);
  std::size_t pathStart = base.find_first_of("/?#", schemeEnd + 3);
  if (pathStart == std::string::npos) pathStart = base.size();
  const std::string origin = base.substr(0, pathStart);
  if (location.starts_with("/")) return origin + std::string(location);
  std::string path = base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  if (path.empty()) path = "/";
  return origin + path + std::string(location);
}

// ---- gzip ------------------------------------------------------------------

// Unpacks a gzip body (members one after another, as RFC 1952 allows) into
// `out`; past kSourceMaxBytes of output, past kSourceMaxEmptyGzipMembers
// members that give nothing, or once `stop` is set, it stops. "" on
// success, else why.
std::string Gunzip(std::string_view packed, std::string& out, const std::atomic<bool>& stop) {
  z_stream stream{};
  // 16 + the largest window: the gzip wrapper, not zlib's own.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "gzip: cannot start unpacking";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string error;
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t used = 0;
  std::size_t memberStart = 0;  // where the current member's output began
  std::size_t emptyMembers = 0;
  // A small body may unpack to gigabytes: the output stops past the cap.
  // The buffer only grows, so that a member that gives little or nothing
  // costs no more than its own bytes.
  while (used <= kSourceMaxBytes) {
    // Each call ends at a member's end or a piece's: a stop is seen soon.
    if (stop.load(std::memory_order_relaxed)) {
      error = "stopped";
      break;
    }
    if (out.size() - used < kPiece) out.resize(used + kPiece);
    const std::size_t room = out.size() - used;
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream, Z_NO_FLUSH);
    used += room - stream.avail_out;
    if (status == Z_STREAM_END) {
      if (used == memberStart && ++emptyMembers > kSourceMaxEmptyGzipMembers) {
        error = "gzip: over " + std::to_string(kSourceMaxEmptyGzipMembers) +
                " members that unpack to nothing";
        break;
      }
      if (stream.avail_in == 0) break;
      inflateReset(&stream);
      memberStart = used;
      continue;
    }
    if (status == Z_BUF_ERROR && stream.avail_in == 0) {
      error = "gzip: the body ends inside its data";
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      error = "gzip: the body is not valid gzip data";
      break;
    }
  }
  inflateEnd(&stream);
  out.resize(used);
  if (error.empty() && out.size() > kSourceMaxBytes)
    error = "too large: over " + std::to_string(kSourceMaxBytes >> 20) + " MiB once unpacked";
  return error;
}

// ---- failures ----------------------------------------------------------------

// Why an exchange that did not end in a whole answer failed. Never the
// address: it may carry credentials.
std::string BrokenFetch(THTTPClient& client, int timeoutMs) {
  TTCPBlockSocket& sock = client.Sock();
  const int error = sock.LastError();
  if (error == WSASYSNOTREADY && sock.SSL()->LastError() != 0)
    return "TLS failure: " + sock.SSL()->LastErrorDesc();
  if (error == WSAETIMEDOUT) return "timed out (" + std::to_string(timeoutMs) + " ms)";
  if (error == 0) return "an answer that is not HTTP, or over its caps";
  return sock.LastErrorDesc().empty() ? "socket error " + std::to_string(error)
                                      : sock.LastErrorDesc();
}

std::string TooLarge() {
  return "too large: over " + std::to_string(kSourceMaxBytes >> 20) + " MiB";
}

// A duration as a report shows it: whole seconds as seconds.
std::string DurationText(int ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The source's own deadline ran out, whichever wait or redirect it was at.
std::string SourceTimedOut(int sourceMs) {
  return "timed out (" + DurationText(sourceMs) + " for the whole source, redirects included)";
}

// ---- merging -----------------------------------------------------------------

// The merged lines seen so far, by their text: lines are duplicates when
// equal but for the case of ASCII letters, as in the proxy box's lists.
// Open addressing over one array of slots, each the upper half of a line's
// hash beside its place in the lines plus one (0: empty), so that a lookup
// touches one slot and, only when the hashes agree, one line; half the
// slots at least stay empty.
class SeenLines {
 public:
  explicit SeenLines(std::size_t expected) {
    std::size_t size = 16;
    while (size < expected * 2) size <<= 1;
    FSlots.assign(size, 0);
    FMask = size - 1;
  }

  // True, with the item appended to `lines`, when no line there equals it.
  // `lines` holds only what this set added.
  bool AddNew(std::string_view item, std::vector<std::string>& lines) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : item) {
      hash ^= static_cast<unsigned char>(LowerAscii(c));
      hash *= 1099511628211ull;
    }
    const std::uint64_t tag = hash >> 32;
    for (std::size_t at = static_cast<std::size_t>(hash) & FMask;; at = (at + 1) & FMask) {
      const std::uint64_t slot = FSlots[at];
      if (slot == 0) {
        lines.emplace_back(item);
        FSlots[at] = (tag << 32) | static_cast<std::uint64_t>(lines.size());
        return true;
      }
      if ((slot >> 32) == tag &&
          EqualsNoCaseAscii(lines[static_cast<std::size_t>(slot & 0xffffffffu) - 1], item))
        return false;
    }
  }

 private:
  std::vector<std::uint64_t> FSlots;
  std::size_t FMask = 0;
};

// What one source gave: its items, each followed by LF.
struct SourceItems {
  std::string Items;
  std::size_t Count = 0;
  std::string Error;
  std::size_t NulLine = 0;
};

void PrepareSourceClient(THTTPClient& client, const SourcesConfig& config, int timeoutMs) {
  client.SetTimeout(timeoutMs);
  client.SetMaxBodySize(kSourceMaxBytes + 1);
  client.SetMaxHeaderLineLength(kSourceMaxHeaderLine);
  client.SetMaxHeaderBlockSize(kSourceMaxHeaderBlock);
  client.SetProtocol("1.1");
  client.SetKeepAlive(false);
  client.Sock().SetConnectionTimeout(timeoutMs);
  client.Sock().SSL()->SetVerifyCert(config.VerifyCert);
  client.Sock().SSL()->SetCertCAFile(config.CAFile);
}

// Where a redirect from `url` leads, or nothing with the reason in `error`.
std::optional<std::string> RedirectTarget(THTTPClient& client, const std::string& url,
                                          int redirects, std::string& error) {
  const auto location = HeaderValue(client.Headers(), "Location");
  if (!location || location->empty()) {
    error = "HTTP " + std::to_string(client.ResultCode()) + " without a Location";
    return std::nullopt;
  }
  if (redirects == kSourceMaxRedirects) {
    error = "more than " + std::to_string(kSourceMaxRedirects) + " redirects";
    return std::nullopt;
  }
  std::string next = ResolveLocation(url, *location);
  // What came over TLS must not be handed over in the clear, where anyone on
  // the way may answer in the site's name.
  if (StartsWithNoCase(url, "https://") && !StartsWithNoCase(next, "https://")) {
    error = "refused: redirected from https:// to http://";
    return std::nullopt;
  }
  return next;
}

// The merge, source by source in their order: the first occurrence stays.
SourcesResult MergeSourceItems(const std::vector<files::ListSource>& sources,
                               std::vector<SourceItems>& found) {
  SourcesResult result;
  std::size_t total = 0;
  for (const SourceItems& items : found) total += items.Count;
  // Each source's items go as soon as they are merged.
  SeenLines seen(total);
  for (std::size_t k = 0; k < sources.size(); ++k) {
    SourceReport report;
    report.Label = files::SourceLabel(sources[k]);
    report.Error = found[k].Error;
    report.Found = found[k].Count;
    report.NulLine = found[k].NulLine;
    std::string_view items = found[k].Items;
    while (!items.empty()) {
      const std::size_t end = items.find('\n');
      const std::string_view item = items.substr(0, end);
      items.remove_prefix(end + 1);
      if (seen.AddNew(item, result.Lines)) ++report.New;
    }
    std::string().swap(found[k].Items);
    result.Reports.push_back(std::move(report));
  }
  return result;
}

}  // namespace

bool SourcesResult::AnyRead() const {
  return std::any_of(Reports.begin(), Reports.end(),
                     [](const SourceReport& report) { return report.Error.empty(); });
}

std::string SourceReportLine(const SourceReport& report) {
  if (!report.Error.empty()) return report.Label + ": " + report.Error;
  std::string line = report.Label + ": " + std::to_string(report.Found) + " found, " +
                     std::to_string(report.New) + " new";
  if (report.NulLine != 0) line += "; " + files::NulCutClause(report.NulLine);
  return line;
}

std::string SourcesListText(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) {
    text += line;
    text.push_back('\n');
  }
  return text;
}

std::size_t ExtractSourceItems(std::string_view text, const std::optional<ProxyKind>& kind,
                               std::string& out) {
  std::size_t count = 0;
  ForEachLine(text, [&](std::string_view line) {
    for (const std::string_view item : files::FindExtendedItems(line)) {
      if (kind) {
        out += files::TaggedLine(kind, item);
      } else {
        out.append(item);
      }
      out.push_back('\n');
      ++count;
    }
  });
  return count;
}

bool SourcesFetch::Enter(THTTPClient* client) {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FAborted.load()) return false;
  FClients.push_back(client);
  return true;
}

void SourcesFetch::Leave(THTTPClient* client) {
  std::lock_guard<std::mutex> lock(FMutex);
  std::erase(FClients, client);
}

void SourcesFetch::Abort() {
  std::lock_guard<std::mutex> lock(FMutex);
  FAborted.store(true);
  // The socket's own abort: it also ends a wait in progress, where the
  // client's would only stop the next step.
  for (THTTPClient* client : FClients) client->Sock().Abort();
}

std::optional<std::string> SourcesFetch::FetchRemote(const std::string& address,
                                                     const SourcesConfig& config,
                                                     std::string& error) {
  THTTPClient client;
  if (!Enter(&client)) {
    error = "stopped";
    return std::nullopt;
  }
  struct Registered {
    SourcesFetch& fetch;
    THTTPClient* client;
    ~Registered() { fetch.Leave(client); }
  } registered{*this, &client};

  const int timeoutMs = std::max(config.TimeoutMs, 1);
  const int sourceMs = std::max(config.SourceMs, 1);
  // One deadline for the source from its first connect to its last byte:
  // every exchange, the redirects' too, gets what is left of it.
  const TDeadline whole = TDeadline::In(sourceMs);
  PrepareSourceClient(client, config, timeoutMs);
  if (!FollowToDocument(client, address, whole, sourceMs, error)) return std::nullopt;
  return UnpackedBody(client, error);
}

bool SourcesFetch::FollowToDocument(THTTPClient& client, std::string url, const TDeadline& whole,
                                    int sourceMs, std::string& error) {
  const int timeoutMs = client.Timeout();
  for (int redirects = 0;; ++redirects) {
    client.Clear();
    client.Cookies().clear();
    client.Sock().CloseSocket();
    client.Headers().push_back("Accept-Encoding: gzip");
    const std::int32_t left = whole.LeftMs();
    if (left == 0) {
      error = SourceTimedOut(sourceMs);
      return false;
    }
    client.SetExchangeDeadline(left);
    if (!client.HTTPMethod("GET", url)) {
      error = FAborted.load()   ? "stopped"
              : whole.Expired() ? SourceTimedOut(sourceMs)
                                : BrokenFetch(client, timeoutMs);
      return false;
    }
    const int code = client.ResultCode();
    if (IsRedirect(code)) {
      std::optional<std::string> next = RedirectTarget(client, url, redirects, error);
      if (!next) return false;
      url = std::move(*next);
      continue;
    }
    if (code != 200) {
      error = "HTTP " + std::to_string(code);
      if (!client.ResultString().empty()) error += " " + TerminalText(client.ResultString());
      return false;
    }
    return true;
  }
}

std::optional<std::string> SourcesFetch::UnpackedBody(THTTPClient& client, std::string& error) {
  TByteStream& document = client.Document();
  if (document.Size() > kSourceMaxBytes) {
    error = TooLarge();
    return std::nullopt;
  }
  std::string body = std::move(document.Bytes());
  document.Clear();
  const auto encoding = HeaderValue(client.Headers(), "Content-Encoding");
  if (encoding && !encoding->empty() && !EqualsNoCaseAscii(*encoding, "identity")) {
    if (!EqualsNoCaseAscii(*encoding, "gzip") && !EqualsNoCaseAscii(*encoding, "x-gzip")) {
      error = "Content-Encoding " + TerminalText(*encoding) + " is not understood";
      return std::nullopt;
    }
    std::string unpacked;
    error = Gunzip(body, unpacked, FAborted);
    if (!error.empty()) return std::nullopt;
    body = std::move(unpacked);
  }
  return body;
}

std::optional<std::string> SourcesFetch::ReadSource(const files::ListSource& source,
                                                    const SourcesConfig& config,
                                                    std::string& error) {
  if (source.Remote()) return FetchRemote(source.Address, config, error);
  if (FAborted.load()) {
    error = "stopped";
    return std::nullopt;
  }
  // The cap of a fetched body holds for a file too: a device or a pipe named
  // as a source is read no further than that.
  std::string bytes = files::ReadFileBytes(source.Address, kSourceMaxBytes);
  if (bytes.size() > kSourceMaxBytes) {
    error = TooLarge();
    return std::nullopt;
  }
  return bytes;
}

SourcesResult SourcesFetch::Run(const std::vector<files::ListSource>& sources,
                                const SourcesConfig& config) {
  std::vector<SourceItems> found(sources.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= sources.size()) return;
      const files::ListSource& source = sources[k];
      SourceItems& items = found[k];
      try {
        std::optional<std::string> bytes = ReadSource(source, config, items.Error);
        if (!bytes) continue;
        const std::string text = DecodeText(std::move(*bytes), &items.NulLine);
        items.Count = ExtractSourceItems(text, source.Kind, items.Items);
      } catch (const std::bad_alloc&) {
        items.Error = "out of memory";
      } catch (const std::exception& failure) {
        // A local file's failure names its path, never an address.
        items.Error = failure.what();
      }
    }
  };
  const std::size_t workers =
      std::min<std::size_t>(sources.size(), static_cast<std::size_t>(std::max(config.AtOnce, 1)));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer at once; this thread does the rest
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();
  return MergeSourceItems(sources, found);
}

SourcesResult FetchSources(const std::vector<files::ListSource>& sources,
                           const SourcesConfig& config) {
  SourcesFetch fetch;
  return fetch.Run(sources, config);
}
