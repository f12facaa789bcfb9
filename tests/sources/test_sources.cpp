// Lists from sources against nginx on loopback: plain, HTML, JSON, gzip and
// redirected lists over http and https (a test authority), and the sources
// that fail: too large, silent, missing, redirected without end; and sites
// that play the hostile side: a trickle over redirects, gzip members that
// unpack to nothing, a downgrade from https, a NUL in the list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/socket/sockapi.h"
#include "sources/sources.h"
#include "support/loopback.h"
#include "support/realservers.h"
#include "support/rowname.h"
#include "support/scriptserver.h"
#include "support/suiteshared.h"
#include "support/tempdir.h"
#include "support/testpki.h"
#include "support/tlspeer.h"

namespace zentrelix::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// The sites every test shares: a plain one and a TLS one with the same
// routes, and a listener that takes connections and never answers.
struct ListSites {
  TestPki pki;
  LoopbackSocket silent;
  NginxListsServer web{"", "", silent.Port()};
  NginxListsServer tls{pki.Server().cert, pki.Server().key, silent.Port()};
};

constexpr const char* kPlain =
    "1.1.1.1:80\r\n2.2.2.2:8080\r\n\r\n# not an item\r\n3.3.3.3:3128\r\n";
constexpr const char* kHtml =
    "<html><body><table>\n"
    "<tr><td>10.0.0.1:1080</td><td>DE</td></tr>\n"
    "<tr><td>bob:s3cret@10.0.0.2:1080</td><td>NL</td><td>[2001:db8::5]:443</td></tr>\n"
    "</table></body></html>\n";
constexpr const char* kJson =
    R"({"proxies":["20.0.0.1:3128","20.0.0.2:80"],"more":[{"addr":"20.0.0.3:8080"}]})";

class SourcesTest : public SuiteShared<SourcesTest, ListSites> {
 public:
  static std::unique_ptr<ListSites> StartShared() {
    auto sites = std::make_unique<ListSites>();
    for (NginxListsServer* site : {&sites->web, &sites->tls}) {
      site->Put("plain.txt", kPlain);
      site->Put("page.html", kHtml);
      site->Put("list.json", kJson);
    }
    return sites;
  }

 protected:
  SourcesResult Fetch(const std::vector<files::ListSource>& sources, int timeoutMs = 5000) {
    SourcesConfig config;
    config.TimeoutMs = timeoutMs;
    config.CAFile = Servers().pki.CaFile();
    return FetchSources(sources, config);
  }
  SourcesResult FetchOne(const std::string& address, int timeoutMs = 5000) {
    return Fetch({files::ListSource{std::nullopt, address}}, timeoutMs);
  }

  TSocketLibraryScope sockets;
};

// ---- one source read -------------------------------------------------------

struct ReadRow {
  const char* name;
  bool secure;
  const char* path;
  std::vector<std::string> lines;
};
using zentrelix::test::PrintTo;

const std::vector<std::string> kPlainItems{"1.1.1.1:80", "2.2.2.2:8080", "3.3.3.3:3128"};

const ReadRow kReadRows[] = {
    {"PlainOverHttp", false, "/plain.txt", kPlainItems},
    {"PlainOverHttps", true, "/plain.txt", kPlainItems},
    {"Html",
     false,
     "/page.html",
     {"10.0.0.1:1080", "bob:s3cret@10.0.0.2:1080", "[2001:db8::5]:443"}},
    {"Json", true, "/list.json", {"20.0.0.1:3128", "20.0.0.2:80", "20.0.0.3:8080"}},
    {"GzipOverHttp", false, "/gz/plain.txt", kPlainItems},
    {"GzipOverHttps", true, "/gz/list.json", {"20.0.0.1:3128", "20.0.0.2:80", "20.0.0.3:8080"}},
    {"RelativeRedirect", false, "/redirect/plain.txt", kPlainItems},
    {"AbsoluteRedirect",
     true,
     "/moved/page.html",
     {"10.0.0.1:1080", "bob:s3cret@10.0.0.2:1080", "[2001:db8::5]:443"}},
    {"RedirectToGzip", false, "/redirect/gz/plain.txt", kPlainItems},
};

class SourcesReadTest : public SourcesTest, public testing::WithParamInterface<ReadRow> {};

TEST_P(SourcesReadTest, GivesEveryItemInOrder) {
  const ReadRow& row = GetParam();
  const NginxListsServer& site = row.secure ? Servers().tls : Servers().web;
  const SourcesResult result = FetchOne(site.Url(row.path));
  ASSERT_EQ(result.Reports.size(), 1u);
  EXPECT_EQ(result.Reports[0].Error, "");
  EXPECT_THAT(result.Lines, ElementsAreArray(row.lines));
  EXPECT_EQ(result.Reports[0].Found, row.lines.size());
  EXPECT_EQ(result.Reports[0].New, row.lines.size());
  EXPECT_TRUE(result.AnyRead());
}

INSTANTIATE_TEST_SUITE_P(Sites, SourcesReadTest, testing::ValuesIn(kReadRows), RowName<ReadRow>);

// ---- one source failing ----------------------------------------------------

struct FailRow {
  const char* name;
  bool secure;
  const char* path;
  bool withCa;
  const char* error;  // what the report says
};

const FailRow kFailRows[] = {
    {"Missing", false, "/none.txt", true, "HTTP 404 Not Found"},
    {"MissingOverHttps", true, "/none.txt", true, "HTTP 404 Not Found"},
    {"RedirectsWithoutEnd", false, "/loop/", true, "more than 5 redirects"},
    {"UnknownAuthority", true, "/plain.txt", false, "TLS failure"},
    {"Silent", false, "/silent/list.txt", true, "timed out (300 ms)"},
};

class SourcesFailTest : public SourcesTest, public testing::WithParamInterface<FailRow> {};

TEST_P(SourcesFailTest, IsReportedAndGivesNothing) {
  const FailRow& row = GetParam();
  const NginxListsServer& site = row.secure ? Servers().tls : Servers().web;
  SourcesConfig config;
  config.TimeoutMs = 300;
  if (row.withCa) config.CAFile = Servers().pki.CaFile();
  const SourcesResult result =
      FetchSources({files::ListSource{std::nullopt, site.Url(row.path)}}, config);
  ASSERT_EQ(result.Reports.size(), 1u);
  EXPECT_THAT(result.Reports[0].Error, HasSubstr(row.error));
  EXPECT_THAT(result.Lines, IsEmpty());
  EXPECT_FALSE(result.AnyRead());
}

INSTANTIATE_TEST_SUITE_P(Sites, SourcesFailTest, testing::ValuesIn(kFailRows), RowName<FailRow>);

TEST_F(SourcesTest, ABodyPastTheCapIsTooLarge) {
  // Items before the cap would be found if the body were cut and kept.
  std::string big = "9.9.9.9:99\n";
  big.resize(kSourceMaxBytes + 1, '\n');
  Servers().web.Put("big.txt", big);
  const SourcesResult result = Fetch({{std::nullopt, Servers().web.Url("/big.txt")},
                                      {std::nullopt, Servers().web.Url("/gz/big.txt")},
                                      {std::nullopt, Servers().web.Url("/plain.txt")}});
  ASSERT_EQ(result.Reports.size(), 3u);
  EXPECT_EQ(result.Reports[0].Error, "too large: over 64 MiB");
  // Compressed it is small; unpacked it is past the cap all the same.
  EXPECT_EQ(result.Reports[1].Error, "too large: over 64 MiB once unpacked");
  EXPECT_EQ(result.Reports[2].Error, "");
  EXPECT_THAT(result.Lines, ElementsAreArray(kPlainItems));
}

// ---- several sources ---------------------------------------------------------

TEST_F(SourcesTest, DuplicatesAcrossSourcesKeepTheFirstAndTagsMakeLinesOfTheirOwn) {
  const NginxListsServer& web = Servers().web;
  TempDir dir;
  const std::string local = dir.Write("local.txt", "4.4.4.4:44 and 1.1.1.1:80\n");
  const std::vector<files::ListSource> sources{
      {std::nullopt, web.Put("a.txt", "1.1.1.1:80\n2.2.2.2:80\n")},
      {ProxyKind::SOCKS5, web.Put("b.txt", "1.1.1.1:80\n3.3.3.3:80\nbob:p%s:s@3.3.3.4:80\n")},
      {std::nullopt, web.Url("/none.txt")},
      {std::nullopt, web.Put("c.txt", "2.2.2.2:80\n5.5.5.5:80\n2.2.2.2:80\n")},
      {ProxyKind::SOCKS5, web.Put("d.txt", "1.1.1.1:80\n")},
      {ProxyKind::HTTP, local},
      {std::nullopt, local},
  };
  const SourcesResult result = Fetch(sources);
  EXPECT_THAT(result.Lines,
              ElementsAre("1.1.1.1:80", "2.2.2.2:80", "socks5://1.1.1.1:80", "socks5://3.3.3.3:80",
                          // A URL line decodes its credentials: they travel encoded.
                          "socks5://bob:p%25s%3As@3.3.3.4:80", "5.5.5.5:80", "http://4.4.4.4:44",
                          "http://1.1.1.1:80", "4.4.4.4:44"));
  ASSERT_EQ(result.Reports.size(), sources.size());
  const std::vector<std::pair<std::size_t, std::size_t>> counts{{2, 2}, {3, 3}, {0, 0}, {3, 1},
                                                                {1, 0}, {2, 2}, {2, 1}};
  for (std::size_t k = 0; k < sources.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(result.Reports[k].Found, counts[k].first);
    EXPECT_EQ(result.Reports[k].New, counts[k].second);
  }
  EXPECT_EQ(SourceReportLine(result.Reports[1]),
            "socks5 " + web.Url("/b.txt") + ": 3 found, 3 new");
  EXPECT_EQ(SourceReportLine(result.Reports[2]), web.Url("/none.txt") + ": HTTP 404 Not Found");
  EXPECT_EQ(SourceReportLine(result.Reports[5]), "http " + local + ": 2 found, 2 new");
}

TEST_F(SourcesTest, AnUnreadableLocalFileIsReportedAndTheOthersRead) {
  const SourcesResult result = Fetch({{std::nullopt, "/nonexistent/zentrelix/list.txt"},
                                      {std::nullopt, Servers().web.Url("/plain.txt")}});
  ASSERT_EQ(result.Reports.size(), 2u);
  EXPECT_THAT(result.Reports[0].Error, HasSubstr("Cannot open file"));
  EXPECT_THAT(result.Lines, ElementsAreArray(kPlainItems));
}

TEST_F(SourcesTest, CredentialsOfAnAddressNeverShowInTheReport) {
  const std::string hostPort = Servers().web.HostPort();
  const std::vector<files::ListSource> sources{
      {std::nullopt, "http://alice:Hidden-Pass-1@" + hostPort + "/plain.txt"},
      {ProxyKind::HTTP, "http://alice:Hidden-Pass-2@" + hostPort + "/none.txt"},
      {std::nullopt, "http://Hidden-Token-3@" + hostPort + "/redirect/none.txt"},
      {std::nullopt, "http://alice:Hidden-Pass-4@127.0.0.1:1/x.txt"},
  };
  const SourcesResult result = Fetch(sources);
  ASSERT_EQ(result.Reports.size(), sources.size());
  EXPECT_EQ(result.Reports[0].Error, "");
  EXPECT_NE(result.Reports[3].Error, "");
  for (const SourceReport& report : result.Reports) {
    const std::string line = SourceReportLine(report);
    EXPECT_THAT(line, Not(HasSubstr("Hidden-"))) << line;
  }
  EXPECT_EQ(SourceReportLine(result.Reports[0]),
            "http://alice:***@" + hostPort + "/plain.txt: 3 found, 3 new");
  EXPECT_EQ(SourceReportLine(result.Reports[2]),
            "http://***@" + hostPort + "/redirect/none.txt: HTTP 404 Not Found");
}

TEST_F(SourcesTest, AnAbortBeforeTheFetchFailsEverySource) {
  SourcesFetch fetch;
  fetch.Abort();
  const SourcesResult result = fetch.Run({{std::nullopt, Servers().web.Url("/plain.txt")},
                                          {std::nullopt, "/nonexistent/zentrelix/list.txt"}},
                                         SourcesConfig{});
  ASSERT_EQ(result.Reports.size(), 2u);
  EXPECT_EQ(result.Reports[0].Error, "stopped");
  EXPECT_EQ(result.Reports[1].Error, "stopped");
  EXPECT_THAT(result.Lines, IsEmpty());
}

// nginx waits two minutes for the silent listener; an abort while our
// fetch waits for nginx ends it long before, as "stopped" rather than with
// nginx's 504 or a timeout of ours.
TEST_F(SourcesTest, AnAbortCutsAFetchThatWaits) {
  // Connections earlier fetches left waiting are taken off the listener
  // first, so that the next one to come is this fetch's.
  const int listener = Servers().silent.Get();
  for (pollfd waiting{listener, POLLIN, 0}; ::poll(&waiting, 1, 0) == 1;) {
    const int taken = ::accept(listener, nullptr, nullptr);
    if (taken < 0) break;
    ::close(taken);
  }
  SourcesFetch fetch;
  SourcesConfig config;
  config.TimeoutMs = 600'000;
  SourcesResult result;
  std::thread runner([&] {
    result = fetch.Run({{std::nullopt, Servers().web.Url("/silent/a.txt")}}, config);
  });
  // nginx connects to the listener once our request has reached it.
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 30'000), 1);
  fetch.Abort();
  runner.join();
  ASSERT_EQ(result.Reports.size(), 1u);
  EXPECT_EQ(result.Reports[0].Error, "stopped");
}

// A source's page often holds numbers that only look like addresses: none
// of them becomes a line to check.
TEST(ExtractSourceItems, DropsAddressesWithImpossibleOctetsOrPorts) {
  std::string out;
  const std::size_t count = ExtractSourceItems(
      "999.1.1.1:80 1.2.3.4:0 u:p@1.2.3.4:65536\n<td>10.0.0.300:99999</td><td>10.0.0.3:99</td>\n",
      std::nullopt, out);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(out, "10.0.0.3:99\n");
}

// ---- hostile sites ---------------------------------------------------------

// An answer that keeps the client waiting: a header line every 100 ms, each
// well within the wait, for up to 3 s, then a redirect to the next step (or,
// on a site that never redirects, an end to the head).
void TrickleHead(ScriptPeer& peer, bool redirect) {
  if (peer.ReadHead().empty()) return;
  if (!peer.Send(redirect ? "HTTP/1.1 302 Found\r\nLocation: /step\r\n" : "HTTP/1.1 200 OK\r\n"))
    return;
  for (int k = 0; k < 30; ++k) {
    if (!peer.Send("X-Slow: " + std::to_string(k) + "\r\n")) return;
    peer.Idle(100);
  }
  peer.Send("Content-Length: 11\r\n\r\n1.1.1.1:80\n");
  peer.WaitClosed();
}

struct TrickleRow {
  const char* name;
  bool redirect;
};

const TrickleRow kTrickleRows[] = {{"OverRedirects", true}, {"InOneAnswer", false}};

class SourcesTrickleTest : public SourcesTest, public testing::WithParamInterface<TrickleRow> {};

// Each wait ends within the Timeout, so only the source's own deadline
// ends it, and the report names that deadline, not the Timeout.
TEST_P(SourcesTrickleTest, EndsAtTheSourcesDeadline) {
  const bool redirect = GetParam().redirect;
  ScriptServer site([redirect](ScriptPeer& peer) { TrickleHead(peer, redirect); });
  SourcesConfig config;
  config.TimeoutMs = 1000;
  config.SourceMs = 1500;
  const SourcesResult result = FetchSources({{std::nullopt, site.Url("/list.txt")}}, config);
  ASSERT_EQ(result.Reports.size(), 1u);
  EXPECT_EQ(result.Reports[0].Error,
            "timed out (1500 ms for the whole source, redirects included)");
  EXPECT_THAT(result.Lines, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sites, SourcesTrickleTest, testing::ValuesIn(kTrickleRows),
                         RowName<TrickleRow>);

// One gzip member holding `text`.
std::string GzipMember(std::string_view text) {
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A site that answers every request with this gzip body.
ScriptServer GzipSite(const std::string& body) {
  return ScriptServer([body](ScriptPeer& peer) {
    if (peer.ReadHead().empty()) return;
    peer.Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
    peer.WaitClosed();
  });
}

TEST_F(SourcesTest, GzipMembersThatUnpackToNothingAreRefusedPastTheirBound) {
  const std::string empty = GzipMember("");
  std::string atBound;
  for (std::size_t k = 0; k < kSourceMaxEmptyGzipMembers; ++k) atBound += empty;
  ScriptServer fine = GzipSite(atBound + GzipMember("1.1.1.1:80\n"));
  ScriptServer past = GzipSite(atBound + empty + GzipMember("1.1.1.1:80\n"));
  const SourcesResult result =
      Fetch({{std::nullopt, fine.Url("/list.txt")}, {std::nullopt, past.Url("/list.txt")}});
  ASSERT_EQ(result.Reports.size(), 2u);
  EXPECT_EQ(result.Reports[0].Error, "");
  EXPECT_EQ(result.Reports[0].Found, 1u);
  EXPECT_EQ(result.Reports[1].Error, "gzip: over 1024 members that unpack to nothing");
  EXPECT_THAT(result.Lines, ElementsAre("1.1.1.1:80"));
}

TEST_F(SourcesTest, AnHttpsSourceRedirectedToHttpIsRefused) {
  const std::string plain = Servers().web.Url("/plain.txt");
  ScriptServer site([&](ScriptPeer& peer) {
    TlsPeer tls(peer, Servers().pki.Server());
    if (!tls.Handshake() || tls.ReadHead().empty()) return;
    tls.Send("HTTP/1.1 302 Found\r\nLocation: " + plain + "\r\nContent-Length: 0\r\n\r\n");
    tls.WaitCloseNotify();
  });
  const std::string address = "https://" + site.HostPort() + "/list.txt";
  const SourcesResult result = FetchOne(address);
  ASSERT_EQ(result.Reports.size(), 1u);
  EXPECT_EQ(SourceReportLine(result.Reports[0]),
            address + ": refused: redirected from https:// to http://");
  EXPECT_THAT(result.Lines, IsEmpty());
}

// Fetched or read, a list cut at a NUL says where, and keeps what came
// before it.
TEST_F(SourcesTest, AListCutAtANulSaysWhere) {
  const std::string text("1.1.1.1:80\n2.2.2.2:80\n3.3\0.3.3:80\n4.4.4.4:80\n", 45);
  const std::string address = Servers().web.Put("nul.txt", text);
  TempDir dir;
  const std::string local = dir.Write("nul.txt", text);
  const SourcesResult result = Fetch({{std::nullopt, address}, {ProxyKind::HTTP, local}});
  ASSERT_EQ(result.Reports.size(), 2u);
  const std::string cut =
      "; line 3: a NUL character ends the text there; nothing after it was read";
  EXPECT_EQ(SourceReportLine(result.Reports[0]), address + ": 2 found, 2 new" + cut);
  EXPECT_EQ(SourceReportLine(result.Reports[1]), "http " + local + ": 2 found, 2 new" + cut);
  EXPECT_THAT(result.Lines,
              ElementsAre("1.1.1.1:80", "2.2.2.2:80", "http://1.1.1.1:80", "http://2.2.2.2:80"));
}

// The cap of a fetched body holds for a file: a device that never ends is
// read no further than that.
TEST_F(SourcesTest, ALocalSourcePastTheCapIsTooLarge) {
  TempDir dir;
  const std::string atCap = dir.Write("at-cap.txt", "9.9.9.9:99\n");
  std::filesystem::resize_file(atCap, kSourceMaxBytes);
  const std::string pastCap = dir.Write("past-cap.txt", "8.8.8.8:88\n");
  std::filesystem::resize_file(pastCap, kSourceMaxBytes + 1);
  const SourcesResult result =
      Fetch({{std::nullopt, atCap}, {std::nullopt, pastCap}, {std::nullopt, "/dev/zero"}});
  ASSERT_EQ(result.Reports.size(), 3u);
  EXPECT_EQ(result.Reports[0].Error, "");
  EXPECT_EQ(result.Reports[1].Error, "too large: over 64 MiB");
  EXPECT_EQ(result.Reports[2].Error, "too large: over 64 MiB");
  EXPECT_THAT(result.Lines, ElementsAre("9.9.9.9:99"));
}

}  // namespace
}  // namespace zentrelix::test
