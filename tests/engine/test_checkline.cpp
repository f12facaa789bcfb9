// The check of one line as an operator's list feeds it: where a good proxy
// was reached, what a line that is no proxy line gets (and that it costs no
// lookup and no connect), blanks around a line, and the words of a timeout;
// and one line checked on its own, outside any run.
#include "engine/check/checkline.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/check/proxyline.h"
#include "engine/run/checkrun.h"
#include "engine/run_helpers.h"
#include "files/resultfiles.h"
#include "geo/geodb.h"
#include "net/http/httpclient.h"
#include "net/socket/sockapi.h"
#include "support/lab.h"
#include "support/scriptserver.h"
#include "support/suiteshared.h"
#include "support/tempdir.h"
#include "support/testgeodb.h"

// Every name lookup and every connect the process makes while a test
// counts them: the system's own functions, seen on their way in.
namespace {
std::atomic<bool> gCounting{false};
std::mutex gSeenLock;
std::vector<std::string> gNamesLookedUp;  // the hosts; a lookup of a port alone has none
std::vector<std::string> gConnects;       // "ip:port"

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void Note(std::vector<std::string>& seen, std::string what) {
  const std::lock_guard<std::mutex> lock(gSeenLock);
  seen.push_back(std::move(what));
}
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = Next<Real>("getaddrinfo");
  if (gCounting.load() && node != nullptr) Note(gNamesLookedUp, node);
  return real(node, service, hints, res);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using Real = int (*)(int, const sockaddr*, socklen_t);
  static const Real real = Next<Real>("connect");
  if (gCounting.load() && address != nullptr && address->sa_family == AF_INET) {
    TVarSin sin;
    std::memcpy(&sin.In4, address, sizeof sin.In4);
    Note(gConnects, SockAddrToIP(sin) + ":" + std::to_string(SockAddrToPort(sin)));
  } else if (gCounting.load()) {
    Note(gConnects, "another family");
  }
  return real(fd, address, length);
}

namespace zentrelix::test {
namespace {

using testing::Contains;
using testing::Each;
using testing::ElementsAre;
using testing::EndsWith;
using testing::Eq;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing::UnorderedElementsAre;

constexpr auto kRunLimit = std::chrono::seconds(60);

// Notes lookups and connects while it lives.
class Counting {
 public:
  Counting() {
    {
      const std::lock_guard<std::mutex> lock(gSeenLock);
      gNamesLookedUp.clear();
      gConnects.clear();
    }
    gCounting.store(true);
  }
  ~Counting() { gCounting.store(false); }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
  std::vector<std::string> NamesLookedUp() const {
    const std::lock_guard<std::mutex> lock(gSeenLock);
    return gNamesLookedUp;
  }
  std::vector<std::string> Connects() const {
    const std::lock_guard<std::mutex> lock(gSeenLock);
    return gConnects;
  }
};

// The test site, the proxies and the judge each on a loopback address of
// its own, the proxies' upstream connections leaving from theirs: a record
// that names the site's or the judge's address for its entry is told from
// the proxy's.
constexpr char kSiteIp[] = "127.35.0.1";
constexpr char kProxyIp[] = "127.35.0.2";
constexpr char kJudgeIp[] = "127.35.0.3";

class CheckLineLabTest : public LabSuite<CheckLineLabTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    // Endpoints take the addresses in turn, in the lab's order of roles:
    // site, socks5, socks4, http, then the judge.
    return std::make_unique<Lab>(
        LabOptions{.site = 1,
                   .socks5 = 1,
                   .socks4 = 1,
                   .http = 1,
                   .silent = 1,
                   .judge = 1,
                   .bindIps = {kSiteIp, kProxyIp, kProxyIp, kProxyIp, kProxyIp, kJudgeIp},
                   .exitIp = kProxyIp,
                   .maxSeconds = 300});
  }

 protected:
  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run{sink};
};

// The good records of one run in mode ALL over the three proxies, by kind.
std::vector<CheckRecord> GoodRecordsOf(CollectingSink& sink) {
  std::vector<CheckRecord> records = sink.Records();
  std::sort(records.begin(), records.end(),
            [](const CheckRecord& a, const CheckRecord& b) { return a.Kind < b.Kind; });
  return records;
}

TEST_F(CheckLineLabTest, TheEntryAddressIsTheProxysOnEveryRoad) {
  const Lab& lab = TheLab();
  ASSERT_EQ(lab.Endpoint("site").ip, kSiteIp);
  ASSERT_EQ(lab.Endpoint("socks5").ip, kProxyIp);
  ASSERT_EQ(lab.Endpoint("socks4").ip, kProxyIp);
  ASSERT_EQ(lab.Endpoint("http").ip, kProxyIp);
  ASSERT_EQ(lab.Endpoint("judge").ip, kJudgeIp);

  // Where the databases can be made, each address is in a country of its
  // own, so that a record filed under the site's or the judge's shows.
  TempDir dir("zentrelix-entry");
  std::shared_ptr<const geo::Places> places;
  if (GeoDbWriterUnavailable().empty()) {
    const std::string countryDb = dir.File("country.mmdb");
    WriteGeoDb(countryDb, {{.Cidr = std::string(kSiteIp) + "/32", .Country = "DE"},
                           {.Cidr = std::string(kProxyIp) + "/32", .Country = "NL"},
                           {.Cidr = std::string(kJudgeIp) + "/32", .Country = "FR"}});
    places = std::make_shared<const geo::Places>(countryDb, "");
  }

  struct Case {
    const char* name;
    bool judged;
  };
  for (const Case c : {Case{"ThroughTheTestSite", false}, Case{"ThroughTheJudge", true}}) {
    SCOPED_TRACE(c.name);
    CollectingSink caseSink;
    CheckRun caseRun(caseSink);
    caseRun.SetPlaces(places);
    RunConfig config;
    config.Mode = CheckMode::ALL;
    config.TestUrl = lab.SiteUrl();
    config.Marker = lab.Marker();
    if (c.judged) config.JudgeUrl = "http://" + lab.Endpoint("judge").HostPort() + "/";
    const RunProgress end = RunToEnd(
        caseRun, config, {Line("socks5"), Line("socks4"), Line("http")}, 3, 2000, kRunLimit);
    ASSERT_TRUE(end.Ended);
    const std::vector<CheckRecord> good = GoodRecordsOf(caseSink);
    std::vector<std::string> kinds;
    for (const CheckRecord& record : good) {
      SCOPED_TRACE(std::string(KindName(record.Kind)));
      kinds.emplace_back(KindName(record.Kind));
      EXPECT_EQ(record.EntryIp, kProxyIp);
      if (c.judged) {
        // The proxy leaves from the address it was reached at.
        EXPECT_EQ(record.ExitIp, kProxyIp);
        EXPECT_EQ(record.ExitsElsewhere(), std::optional<bool>(false));
      } else {
        EXPECT_EQ(record.ExitsElsewhere(), std::nullopt);
      }
      if (places) {
        EXPECT_EQ(record.EntryPlace.Country, "NL");
        EXPECT_EQ(record.Country(), "NL");
      }
    }
    EXPECT_THAT(kinds, ElementsAre("socks5", "socks4", "http"));
  }
}

TEST_F(CheckLineLabTest, BlanksAroundALineAreNotTheProxysButStayInWhatIsKept) {
  // As copied from a web page: a blank after the port, blanks and a tab
  // around the whole line.
  const std::string socks5 = Line("socks5") + " ";
  const std::string http = " " + Line("http") + " \t";
  RunConfig config;
  config.Mode = CheckMode::ALL;
  config.TestUrl = TheLab().SiteUrl();
  config.Marker = TheLab().Marker();
  ASSERT_TRUE(RunToEnd(run, config, {socks5, http}, 1, 2000, kRunLimit).Ended);
  EXPECT_THAT(sink.Lines(), UnorderedElementsAre(socks5 + " - socks5", http + " - http"));
  const GoodLists good = run.Snapshot();
  EXPECT_THAT(good.GoodSocks5, ElementsAre(socks5));
  EXPECT_THAT(good.GoodHttp, ElementsAre(http));
  TempDir dir("zentrelix-blanks");
  files::SaveResultFiles(dir.Path() + "/", CheckMode::ALL, good);
  EXPECT_EQ(ReadFile(dir.File("socks5.txt")), socks5 + "\r\n");
  EXPECT_EQ(ReadFile(dir.File("http.txt")), http + "\r\n");
}

TEST_F(CheckLineLabTest, ATimeoutAfterTheConnectSaysSoWithTheTimeItTook) {
  RunConfig config;
  config.Mode = CheckMode::SOCKS5;
  config.TestUrl = TheLab().SiteUrl();
  config.Marker = TheLab().Marker();
  ASSERT_TRUE(RunToEnd(run, config, {Line("silent")}, 1, 300, kRunLimit).Ended);
  const std::vector<CheckRecord> records = sink.NotGood();
  ASSERT_EQ(records.size(), 1u);
  const CheckRecord& record = records[0];
  EXPECT_EQ(FailReasonName(record.Reason), "timeout");
  const std::string before = "connected; no complete answer within ";
  ASSERT_THAT(record.Error, StartsWith(before));
  ASSERT_THAT(record.Error, EndsWith(" ms"));
  const std::string figure =
      record.Error.substr(before.size(), record.Error.size() - before.size() - 3);
  ASSERT_TRUE(!figure.empty() && figure.find_first_not_of("0123456789") == std::string::npos)
      << record.Error;
  EXPECT_EQ(std::stoi(figure), record.LatencyMs);
  EXPECT_GE(record.LatencyMs, 300);
}

// Tells the check to go or stop, and counts what it was told: each fetch
// it let in must be told to have ended.
class CountingPacer final : public FetchPacer {
 public:
  bool Enter(const std::atomic<bool>& running) override {
    if (!running.load()) return false;
    ++entered;
    return true;
  }
  void Leave() override { ++left; }
  void OurSideFailed() override { ++ourSide; }
  void PauseBeforeRetry(const std::atomic<bool>&) override {}
  void Connected() override { ++connected; }

  int entered = 0;
  int left = 0;
  int ourSide = 0;
  int connected = 0;
};

// A check of single lines as a checker of its pool makes it, with no run:
// its own client, pacer and stop flag, and what the start found.
class OneLine {
 public:
  explicit OneLine(const Lab& lab) {
    PrepareCheckClient(client);
    config.TestUrl = lab.SiteUrl();
    config.Marker = lab.Marker();
    config.Attempts = 2;
  }
  LineVerdicts Check(const std::string& line, CheckMode mode) {
    const LineCheck check{.Config = config,
                          .Mode = mode,
                          .Found = found,
                          .Pacer = pacer,
                          .Places = nullptr,
                          .Running = running,
                          .ProcessorWait = nullptr};
    return CheckLine(check, client, line);
  }

  RunConfig config;
  JudgesFound found;
  CountingPacer pacer;
  std::atomic<bool> running{true};
  THTTPClient client;
};

TEST_F(CheckLineLabTest, OneLineIsCheckedWithoutARunAndItsVerdictsComeBack) {
  OneLine one(TheLab());
  struct Case {
    const char* role;
    CheckMode mode;
  };
  for (const Case c : {Case{"socks5", CheckMode::SOCKS5}, Case{"socks4", CheckMode::SOCKS4},
                       Case{"http", CheckMode::HTTP}}) {
    SCOPED_TRACE(c.role);
    const LineVerdicts verdicts = one.Check(Line(c.role), c.mode);
    EXPECT_FALSE(verdicts.BadLine);
    EXPECT_THAT(verdicts.NotGood, IsEmpty());
    ASSERT_EQ(verdicts.Good.size(), 1u);
    const CheckRecord& record = verdicts.Good[0];
    EXPECT_EQ(KindName(record.Kind), c.role);
    EXPECT_EQ(record.ResultLine(), Line(c.role) + " - " + c.role);
    EXPECT_EQ(record.Attempt, 1);
    EXPECT_EQ(record.EntryIp, kProxyIp);
    EXPECT_FALSE(record.Judged);
  }
  EXPECT_EQ(one.pacer.entered, 3);
  EXPECT_EQ(one.pacer.left, 3);
  EXPECT_EQ(one.pacer.connected, 3);

  // The judges found at the start are the check's: the exit address is the
  // judge's echo.
  one.found.Judges = {JudgeSite{.Url = "http://" + TheLab().Endpoint("judge").HostPort() + "/",
                                .OwnAddress = "",
                                .Ours = false}};
  const LineVerdicts judged = one.Check(Line("socks5"), CheckMode::SOCKS5);
  ASSERT_EQ(judged.Good.size(), 1u);
  EXPECT_TRUE(judged.Good[0].Judged);
  EXPECT_EQ(judged.Good[0].ExitIp, kProxyIp);
  EXPECT_EQ(one.found.NextJudge.load(), 1u);
  one.found.Judges.clear();

  // A proxy that takes the connection and never answers: every attempt is
  // made, under the pacer, and the verdict says why.
  one.config.TimeoutMs = 300;
  const LineVerdicts silent = one.Check(Line("silent"), CheckMode::SOCKS5);
  EXPECT_THAT(silent.Good, IsEmpty());
  ASSERT_EQ(silent.NotGood.size(), 1u);
  EXPECT_EQ(FailReasonName(silent.NotGood[0].Reason), "timeout");
  EXPECT_EQ(silent.NotGood[0].Attempt, 2);
  EXPECT_EQ(one.pacer.entered, 6);
  EXPECT_EQ(one.pacer.left, 6);
  EXPECT_EQ(one.pacer.ourSide, 0);
}

TEST_F(CheckLineLabTest, OneLineThatIsNotTriedAsksThePacerForNothing) {
  OneLine one(TheLab());
  const LineVerdicts bad = one.Check("not a proxy line", CheckMode::ALL);
  EXPECT_TRUE(bad.BadLine);
  EXPECT_THAT(bad.Good, IsEmpty());
  ASSERT_EQ(bad.NotGood.size(), 3u);
  for (const CheckRecord& record : bad.NotGood)
    EXPECT_EQ(FailReasonName(record.Reason), "bad-line");

  const LineVerdicts blank = one.Check("  ", CheckMode::ALL);
  EXPECT_FALSE(blank.BadLine);
  EXPECT_THAT(blank.Good, IsEmpty());
  EXPECT_THAT(blank.NotGood, IsEmpty());

  // Stopped before it began: each kind of the mode says so, untried.
  one.running.store(false);
  const LineVerdicts stopped = one.Check(Line("socks5"), CheckMode::SOCKS45);
  EXPECT_FALSE(stopped.BadLine);
  EXPECT_THAT(stopped.Good, IsEmpty());
  ASSERT_EQ(stopped.NotGood.size(), 2u);
  for (const CheckRecord& record : stopped.NotGood) {
    EXPECT_EQ(FailReasonName(record.Reason), "stopped");
    EXPECT_EQ(record.Attempt, 0);
  }
  EXPECT_EQ(one.pacer.entered, 0);
  EXPECT_EQ(one.pacer.left, 0);
}

class CheckLineTest : public testing::Test {
 protected:
  TSocketLibraryScope sockets;
  CollectingSink sink;
  CheckRun run{sink};
};

constexpr char kForms[] =
    "; a proxy line is host:port, user:pass@host:port, host:port:user:pass, [v6]:port, "
    "[v6]:port:user:pass, or http://, socks4:// or socks5:// before [user:pass@]host:port";

TEST_F(CheckLineTest, AJunkLineIsABadLineThatSaysWhyAndIsNeitherLookedUpNorConnected) {
  const std::string bad = "bad host (not an IP address or host name)";
  const std::string range = "port out of range (1 to 65535)";
  struct Row {
    std::string line;
    std::string fault;
  };
  const std::vector<Row> rows = {
      {"# comment", bad + ", no port"},
      {"not a proxy line", bad + ", no port"},
      {"127.0.0.1", "no port"},
      {"proxy.example", "no port"},
      {"127.0.0.1:abc", "the port is not a number"},
      {"127.0.0.1:0", range},
      {"127.0.0.1:65536", range},
      {"10.0.0.300:99999", bad + ", " + range},
      {"999.1.1.1:80", bad},
      {"127.1:80", bad},
      {"a..b:80", bad},
      {"-proxy.example:80", bad},
      {"proxy_1.example:80", bad},
      {std::string(64, 'a') + ".example:80", bad},
      {":8080", "no host"},
      {"127.0.0.1:80:90", "too many fields"},
      {"127.0.0.1:1080:bob:pw:x", "too many fields"},
      {"127.0.0.1:1080::pw", "an empty user name"},
      {"2001:db8::1:1080", "an IPv6 address without brackets"},
      {"[127.0.0.1]:80", "the brackets hold no IPv6 address"},
      {"[::1]:1080:bob", "a user without a password"},
      {"bob:pw@999.1.1.1:1080", bad},
      {"bob:pw@h:0", range},
      {"ftp://h:21", "the scheme is not http, socks4 or socks5"},
      {"socks5://h:1080/path", "more than host and port after the scheme"},
      {"socks5://b%4:p@h:1080", "a % without two hexadecimal digits"},
  };
  std::vector<std::string> lines;
  for (const Row& row : rows) lines.push_back(row.line);
  RunConfig config;
  config.Mode = CheckMode::ALL;
  config.TestUrl = "http://127.0.0.1:9/";
  config.Marker = "marker";
  const Counting counting;
  ASSERT_TRUE(RunToEnd(run, config, lines, 4, 1000, kRunLimit).Ended);
  // The run's own probe of its reach connects to the test address; nothing
  // else may.
  EXPECT_THAT(counting.NamesLookedUp(), IsEmpty());
  EXPECT_THAT(counting.Connects(), Each(Eq("127.0.0.1:9")));
  const std::vector<CheckRecord> records = sink.NotGood();
  EXPECT_EQ(records.size(), 3 * rows.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::vector<std::string> kinds;
    for (const CheckRecord& record : records) {
      if (record.Line != row.line) continue;
      kinds.emplace_back(KindName(record.Kind));
      EXPECT_EQ(FailReasonName(record.Reason), "bad-line");
      EXPECT_EQ(record.Error, row.fault + kForms);
      EXPECT_EQ(record.Attempt, 0);
    }
    EXPECT_THAT(kinds, UnorderedElementsAre("socks5", "socks4", "http"));
  }
}

TEST_F(CheckLineTest, TheCountsSeeTheLookupAndConnectOfALineThatIsTried) {
  // What the table above relies on: a line that is tried shows up.
  ClosedPort closed;
  RunConfig config;
  config.Mode = CheckMode::HTTP;
  config.TestUrl = "http://127.0.0.1:9/";
  config.Marker = "marker";
  const Counting counting;
  ASSERT_TRUE(RunToEnd(run, config, {"localhost:" + closed.PortText()}, 1, 1000, kRunLimit).Ended);
  EXPECT_THAT(counting.NamesLookedUp(), Contains("localhost"));
  EXPECT_THAT(counting.Connects(), Contains(HasSubstr(":" + closed.PortText())));
}

TEST(BadLineReason, NamesEveryFormTheReaderTakes) {
  // Each form the text names, written out, is a line the check takes.
  for (const char* line : {"h:1080", "u:p@h:1080", "h:1080:u:p", "[::1]:1080", "[::1]:1080:u:p",
                           "http://h:1080", "socks4://u:p@h:1080", "socks5://[::1]:1080"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseProxyLine(line).Refused);
  }
  const std::string reason = BadLineReason(ParseProxyLine("h"));
  for (const char* form : {"host:port", "user:pass@host:port", "host:port:user:pass", "[v6]:port",
                           "http://", "socks4://", "socks5://"}) {
    EXPECT_THAT(reason, HasSubstr(form));
  }
  EXPECT_THAT(reason, StartsWith("no port;"));
}

}  // namespace
}  // namespace zentrelix::test
