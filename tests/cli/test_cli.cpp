// zentrelix-cli as an operator runs it: a list in, result lines out, the
// result files written, and bad input refused before anything is checked.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "cli/clirunner.h"
#include "common/version.h"
#include "files/settings.h"
#include "support/scopedvariable.h"
#include "support/scriptserver.h"
#include "support/suiteshared.h"
#include "support/tempdir.h"
#include "support/testgeodb.h"
#include "support/wait.h"

namespace zentrelix::test {
namespace {

using testing::UnorderedElementsAreArray;

// One object of a JSON Lines output: its members as text (strings
// unescaped, numbers and null as written). Fails the test on anything
// that is not a flat object.
std::map<std::string, std::string> ParseJsonObject(const std::string& text) {
  std::map<std::string, std::string> members;
  std::size_t pos = 0;
  const auto fail = [&](const char* why) {
    ADD_FAILURE() << why << " at " << pos << " in " << text;
    return std::map<std::string, std::string>{};
  };
  const auto readString = [&](std::string& out) {
    if (pos >= text.size() || text[pos] != '"') return false;
    for (++pos; pos < text.size(); ++pos) {
      const char c = text[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (++pos >= text.size()) return false;
      const char e = text[pos];
      if (e == 'u') {
        if (pos + 4 >= text.size()) return false;
        const unsigned long code = std::stoul(text.substr(pos + 1, 4), nullptr, 16);
        if (code >= 0x80) return false;  // none expected here
        out.push_back(static_cast<char>(code));
        pos += 4;
      } else if (std::string_view("\"\\/").find(e) != std::string_view::npos) {
        out.push_back(e);
      } else if (e == 'n') {
        out.push_back('\n');
      } else if (e == 'r') {
        out.push_back('\r');
      } else if (e == 't') {
        out.push_back('\t');
      } else {
        return false;
      }
    }
    return false;
  };
  if (text.empty() || text[pos++] != '{') return fail("no object");
  while (pos < text.size() && text[pos] != '}') {
    if (!members.empty() && text[pos++] != ',') return fail("no comma");
    std::string key;
    if (!readString(key)) return fail("bad key");
    if (pos >= text.size() || text[pos++] != ':') return fail("no colon");
    std::string value;
    if (pos < text.size() && text[pos] == '"') {
      if (!readString(value)) return fail("bad string");
    } else {
      const std::size_t end = text.find_first_of(",}", pos);
      if (end == std::string::npos) return fail("unended value");
      value = text.substr(pos, end - pos);
      pos = end;
    }
    members[key] = value;
  }
  if (pos + 1 != text.size()) return fail("text after the object");
  return members;
}

// The rows of a CSV text (RFC 4180 quoting), each a list of fields.
std::vector<std::vector<std::string>> ParseCsv(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
        if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
          fields.back().push_back('"');
          ++i;
        } else if (c == '"') {
          quoted = false;
        } else {
          fields.back().push_back(c);
        }
      } else if (c == '"' && fields.back().empty()) {
        quoted = true;
      } else if (c == ',') {
        fields.emplace_back();
      } else {
        fields.back().push_back(c);
      }
    }
    EXPECT_FALSE(quoted) << line;
    rows.push_back(std::move(fields));
  }
  return rows;
}

// The CSV rows as objects keyed by the header row.
std::vector<std::map<std::string, std::string>> CsvObjects(const std::vector<std::string>& lines) {
  const auto rows = ParseCsv(lines);
  std::vector<std::map<std::string, std::string>> objects;
  if (rows.empty()) return objects;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].size(), rows[0].size()) << lines[r];
    std::map<std::string, std::string> object;
    for (std::size_t f = 0; f < rows[0].size() && f < rows[r].size(); ++f)
      object[rows[0][f]] = rows[r][f];
    objects.push_back(std::move(object));
  }
  return objects;
}

bool IsCount(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

class CliTest : public LabSuite<CliTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    return std::make_unique<Lab>(LabOptions{.socks5 = 1,
                                            .socks4 = 1,
                                            .http = 1,
                                            .refuse = 1,
                                            .silent = 1,
                                            .badshake = 1,
                                            .judge = 1,
                                            .maxSeconds = 300});
  }

 protected:
  std::vector<std::string> CheckArgs() const {
    return {"-q", "-T", "1000", "-t", "8", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker()};
  }

  TempDir dir{"zentrelix-cli-test"};
};

TEST_F(CliTest, FindsExactlyTheGoodProxiesOfAMixedList) {
  const std::string list = dir.Write("list.txt", Line("refuse") + "\r\n" + Line("socks5") + "\n\n" +
                                                     Line("silent") + "\r" + Line("socks4") + "\n" +
                                                     Line("badshake") + "\n" + Line("http") + "\n");
  auto args = CheckArgs();
  args.push_back(list);
  const CliResult result = RunCli(dir, args);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out,
              UnorderedElementsAreArray({Line("socks5") + " - socks5", Line("socks4") + " - socks4",
                                         Line("http") + " - http"}));
}

TEST_F(CliTest, AllWritesTheKindsThatWereNotGoodWithTheirReasons) {
  const std::string list =
      dir.Write("list.txt", Line("socks5") + "\n" + Line("refuse") + "\n:8080\n" + Line("silent"));
  // What each line gives in mode SOCKS5: its status and reason.
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {Line("socks5"), {"good", ""}},
      {Line("refuse"), {"not-good", "refused"}},
      {":8080", {"not-good", "bad-line"}},
      {Line("silent"), {"not-good", "timeout"}},
  };
  for (const char* format : {"json", "csv"}) {
    SCOPED_TRACE(format);
    const CliResult result =
        RunCli(dir, {"-m", "socks5", "-T", "500", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker(),
                     "--all", "--format", format, list});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::map<std::string, std::string>> records;
    if (std::string(format) == "csv") {
      ASSERT_FALSE(result.out.empty()) << result.err;
      EXPECT_EQ(result.out[0],
                "proxy,kind,latency_ms,first_byte_ms,attempt,status,reason,code,error");
      records = CsvObjects(result.out);
    } else {
      for (const std::string& line : result.out) records.push_back(ParseJsonObject(line));
    }
    std::map<std::string, std::pair<std::string, std::string>> found;
    for (const auto& record : records) {
      SCOPED_TRACE(record.at("proxy"));
      EXPECT_EQ(record.at("kind"), "socks5");
      const std::string reason = record.at("reason") == "null" ? "" : record.at("reason");
      found[record.at("proxy")] = {record.at("status"), reason};
      if (record.at("status") == "not-good") {
        EXPECT_NE(record.at("error"), "");
      }
    }
    EXPECT_EQ(found, expected);
    // Not a terminal, and still the summary: the reasons counted.
    EXPECT_THAT(result.err, testing::HasSubstr("not good: 1 bad-line, 1 refused, 1 timeout"))
        << result.err;
  }
  // The text format marks what was not good, so that no reader of result
  // lines takes it for one.
  const CliResult text = RunCli(dir, {"-q", "-m", "socks5", "-T", "500", "-u", TheLab().SiteUrl(),
                                      "-k", TheLab().Marker(), "--all", list});
  EXPECT_THAT(text.out, testing::Contains(Line("socks5") + " - socks5"));
  EXPECT_THAT(text.out, testing::Contains(testing::StartsWith("# not good " + Line("refuse") +
                                                              " - socks5: refused (10061 ")));
  EXPECT_EQ(text.out.size(), 4u);
  EXPECT_EQ(text.err, "") << "-q keeps the summary back";
}

// The same command with --shard 1/4 ... 4/4 checks every line once: the
// shards' records together are the single run's.
TEST_F(CliTest, FourShardsTogetherCheckTheListOnce) {
  std::string text;
  for (const char* role : {"socks5", "socks4", "http", "refuse", "silent", "badshake"}) {
    // Each proxy under several spellings, so the shards get a fair mix.
    text += Line(role) + "\n" + "socks5://" + Line(role) + "\n" + "http://" + Line(role) + "\n" +
            "u:p@" + Line(role) + "\n";
  }
  const std::string list = dir.Write("list.txt", text);
  const auto records = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "-q",    "-T",       "500", "-t", "8", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker(),
        "--all", "--format", "csv"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(list);
    const CliResult result = RunCli(dir, args);
    std::multiset<std::string> verdicts;
    bool anyGood = false;
    for (const auto& record : CsvObjects(result.out)) {
      verdicts.insert(record.at("proxy") + " " + record.at("kind") + " " + record.at("status") +
                      " " + record.at("reason"));
      anyGood = anyGood || record.at("status") == "good";
    }
    // Which lines a shard gets depends on their text, ports included: a
    // shard may hold no good proxy, and then says so by its status.
    EXPECT_EQ(result.status, anyGood ? 0 : 1) << result.err;
    return verdicts;
  };
  const std::multiset<std::string> whole = records({});
  // Twelve plain lines in three kinds, twelve URL lines in their own kind.
  ASSERT_EQ(whole.size(), 48u);
  std::multiset<std::string> joined;
  int emptyShards = 0;
  for (int k = 1; k <= 4; ++k) {
    const std::multiset<std::string> shard = records({"--shard", std::to_string(k) + "/4"});
    emptyShards += shard.empty();
    joined.insert(shard.begin(), shard.end());
  }
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(emptyShards, 0);
}

// By default a refusing proxy is tried in one kind and the others get its
// verdict untried; --retry-dead-hosts tries them all.
TEST_F(CliTest, RetryDeadHostsTriesEveryKindOfARefusingProxy) {
  const std::string list = dir.Write("list.txt", Line("refuse") + "\n");
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry" : "default");
    std::vector<std::string> args = {
        "-q",    "-m",       "all", "-T", "500", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker(),
        "--all", "--format", "json"};
    if (retry) args.emplace_back("--retry-dead-hosts");
    args.push_back(list);
    const CliResult result = RunCli(dir, args);
    EXPECT_EQ(result.status, 1) << result.err;
    std::vector<std::string> attempts;
    for (const std::string& line : result.out) {
      const auto record = ParseJsonObject(line);
      EXPECT_EQ(record.at("reason"), "refused") << line;
      attempts.push_back(record.at("kind") + " " + record.at("attempt"));
    }
    const std::vector<std::string> expected =
        retry ? std::vector<std::string>{"socks5 1", "socks4 1", "http 1"}
              : std::vector<std::string>{"socks5 1", "socks4 0", "http 0"};
    EXPECT_EQ(attempts, expected);
  }
}

// With far more workers than open files allowed, connects fail here for
// want of a descriptor: the fetches are made again with fewer at once, and
// every good proxy is still found. Ten lines a worker, so that the fetches
// overlap however fast each one is.
TEST_F(CliTest, AShortageOnOurSideNeverWritesAProxyOff) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their own checks open descriptors too, and fail where the program would
  // have made its fetch again.
  GTEST_SKIP() << "the sanitizers need the descriptors this test takes away";
#endif
  constexpr int kLines = 600;
  std::string text;
  // Each line its own (a repeated line is checked once), all one proxy.
  for (int i = 0; i < kLines; ++i)
    text += "socks5://u" + std::to_string(i) + ":p@" + Line("socks5") + "\n";
  const std::string list = dir.Write("list.txt", text);
  const CliResult result =
      RunCliWithOpenFiles(dir, 24,
                          {"-m", "socks5", "-t", "60", "-T", "2000", "-u", TheLab().SiteUrl(), "-k",
                           TheLab().Marker(), "--all", "--format", "json", list});
  EXPECT_EQ(result.status, 0) << result.err;
  int good = 0;
  for (const std::string& line : result.out) {
    const auto record = ParseJsonObject(line);
    EXPECT_EQ(record.at("status"), "good") << line;
    good += record.at("status") == "good";
  }
  EXPECT_EQ(good, kLines);
  // It happened, and the summary says so.
  EXPECT_THAT(result.err, testing::HasSubstr("made again: this machine ran short")) << result.err;
}

TEST_F(CliTest, ReadsStandardInputAndParsesItems) {
  const std::string text = dir.Write(
      "pasted.txt", "good one " + Line("socks5") + " here\nno address\njunk " + Line("refuse"));
  auto args = CheckArgs();
  args.insert(args.end(), {"-m", "socks5", "--parse"});
  const CliResult result = RunCli(dir, args, text);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, testing::ElementsAre(Line("socks5") + " - socks5"));
}

TEST_F(CliTest, SettingsFileGivesTheDefaultsAndWritesTheModesFiles) {
  const std::string ini = dir.Write(
      "z.ini", "[setup]\r\nthreads=4\r\ntimeout=1000\r\nch_type=0x4\r\n[check]\r\ncite_url=" +
                   TheLab().SiteUrl() + "\r\ncite_url_data=\"" + TheLab().Marker() + "\"\r\n");
  const std::string list =
      dir.Write("list.txt", Line("socks5") + "\n" + Line("socks4") + "\n" + Line("http") + "\n");
  const std::string out = dir.Path() + "/results";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const CliResult result = RunCli(dir, {"-q", "-s", ini, "-o", out, list});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, UnorderedElementsAreArray(
                              {Line("socks5") + " - socks5", Line("socks4") + " - socks4"}));
  EXPECT_EQ(ReadFile(out + "/socks5.txt"), Line("socks5") + "\r\n");
  EXPECT_EQ(ReadFile(out + "/socks4.txt"), Line("socks4") + "\r\n");
  EXPECT_NE(::access((out + "/http.txt").c_str(), F_OK), 0) << "mode SOCKS(4/5) has no http.txt";
}

TEST_F(CliTest, InterruptStopsTheRunAndStillWritesTheFiles) {
  SilentServer silent;
  std::string text = Line("socks5") + "\n";
  // Twenty lines of their own (a repeated line is checked once).
  for (int i = 0; i < 20; ++i) text += "u" + std::to_string(i) + ":p@" + silent.HostPort() + "\n";
  const std::string list = dir.Write("list.txt", text);
  const std::string out = dir.Path() + "/results";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  // One worker, lines taken last first: the good line comes after twenty
  // silent ones and is never reached. Ctrl-C comes once the run is under
  // way, its first fetch waiting on a silent proxy.
  const CliResult result = RunCli(dir,
                                  {"-q", "-m", "socks5", "-t", "1", "-T", "5000", "-u",
                                   TheLab().SiteUrl(), "-k", TheLab().Marker(), "-o", out, list},
                                  "/dev/null", [&silent] { return silent.Spoken() >= 1; });
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_TRUE(result.out.empty());
  EXPECT_EQ(ReadFile(out + "/socks5.txt"), "");
  EXPECT_EQ(::access((out + "/socks5.txt").c_str(), F_OK), 0);
}

// A kill or a logout ends the run as Ctrl-C does: fetches cut, files
// written, status 130.
TEST_F(CliTest, TermAndHangUpEndTheRunAsCtrlCDoes) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    SilentServer silent;
    // Two lines, one proxy: a repeated line would be checked once.
    const std::string list =
        dir.Write("list.txt", silent.HostPort() + "\nsocks5://" + silent.HostPort() + "\n");
    const std::string out = dir.Path() + "/results-" + std::to_string(signal);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    const CliResult result = RunCli(
        dir,
        {"-q", "-m", "socks5", "-t", "2", "-T", "120000", "-u", TheLab().SiteUrl(), "-k",
         TheLab().Marker(), "-o", out, list},
        "/dev/null", [&silent] { return silent.Spoken() == 2; }, std::chrono::seconds(60), signal);
    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_EQ(ReadFile(out + "/socks5.txt"), "");
    EXPECT_EQ(ReadFile(out + "/results.json"), "");
    EXPECT_EQ(::access((out + "/socks5.txt").c_str(), F_OK), 0);
  }
}

// A NUL ends the text of a list, as it always has, but never silently: the
// file (or standard input) and the line are said, and the lines after it
// are not checked.
TEST_F(CliTest, AListCutAtANulIsReportedWithItsFileAndLine) {
  const std::string text =
      Line("socks5") + "\r\n" + Line("socks4") + '\0' + " rest\n" + Line("http") + "\n";
  const std::string list = dir.Write("cut.txt", text);
  struct Case {
    const char* name;
    bool fromStandardInput;
    std::string where;
  };
  for (const Case& c : {Case{"File", false, "File \"" + list + "\", line 2: "},
                        Case{"StandardInput", true, "Standard input, line 2: "}}) {
    SCOPED_TRACE(c.name);
    auto args = CheckArgs();
    if (!c.fromStandardInput) args.push_back(list);
    const CliResult result = RunCli(dir, args, c.fromStandardInput ? list : "/dev/null");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, UnorderedElementsAreArray(
                                {Line("socks5") + " - socks5", Line("socks4") + " - socks4"}));
    EXPECT_EQ(result.err, "zentrelix-cli: " + c.where +
                              "a NUL character ends the text there; nothing after it was read\n");
  }
}

// The same settings file means the same run in the window and here: an
// attempts text that is not a number is said and the run goes on with one
// attempt, as the window does; a thread or timeout text that is not a
// number refuses the run, as the window's Start does.
TEST_F(CliTest, ASettingsFileIsReadAsTheWindowReadsIt) {
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n");
  const std::string check = "[check]\r\ncite_url=" + TheLab().SiteUrl() +
                            "\r\ncite_url_data=" + TheLab().Marker() + "\r\n";
  const std::string badError = dir.Write("error.ini", "[setup]\r\nerror=abc\r\n" + check);
  CliResult result = RunCli(dir, {"-q", "-m", "socks5", "-s", badError, list});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, testing::ElementsAre(Line("socks5") + " - socks5"));
  EXPECT_EQ(result.err, "zentrelix-cli: " + files::LoadSettings(badError, false).failure + "\n");
  EXPECT_EQ(files::LoadSettings(badError, false).failure,
            "''abc'' is not a valid integer value in [setup] error of " + badError);

  for (const char* key : {"threads", "timeout"}) {
    SCOPED_TRACE(key);
    const std::string bad =
        dir.Write(std::string(key) + ".ini", "[setup]\r\n" + std::string(key) + "=abc\r\n" + check);
    result = RunCli(dir, {"-q", "-s", bad, list});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    EXPECT_THAT(result.err,
                testing::HasSubstr("[setup] " + std::string(key) + "='abc' is not an integer"));
    // An option in its place leaves the file's text unread.
    result =
        RunCli(dir, {"-q", key == std::string("threads") ? "-t" : "-T", "1000", "-s", bad, list});
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

// A user and group id that no process of this machine has and that this
// namespace can take on, highest first below the ids of nobody; -1 when
// there is none. The system counts processes per user: the program must be
// that user's only one.
id_t UnusedId() {
  std::set<id_t> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Uid:") && !line.starts_with("Gid:")) continue;
      std::istringstream ids(line.substr(4));
      for (id_t id; ids >> id;) used.insert(id);
    }
  }
  // Whether an id map ("inside outside count" lines) holds the id.
  const auto mapped = [](const char* path, id_t id) {
    std::ifstream map(path);
    for (id_t inside, outside, count; map >> inside >> outside >> count;) {
      if (id >= inside && id - inside < count) return true;
    }
    return false;
  };
  for (id_t id = 65533; id >= 60000; --id) {
    if (!used.contains(id) && mapped("/proc/self/uid_map", id) && mapped("/proc/self/gid_map", id))
      return id;
  }
  return static_cast<id_t>(-1);
}

// A system that refuses the run its first thread: the run is over at once
// and the program says why, instead of waiting for a worker that never
// comes. The refusal is real: the program runs as a user allowed no more
// processes or threads than it has, a user no other process has.
TEST_F(CliTest, ARunWhoseFirstThreadIsRefusedEndsAtOnceWithStatus1) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer needs threads of its own";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const id_t unused = UnusedId();
  ASSERT_NE(unused, static_cast<id_t>(-1)) << "every id from 60000 to 65533 is taken";
  // The other user must reach the program and the list.
  const std::string program = dir.Path() + "/zentrelix-cli";
  std::filesystem::copy_file(ZENTRELIX_CLI_PATH, program);
  ::chmod(program.c_str(), 0755);
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n" + Line("socks4") + "\n");
  ::chmod(list.c_str(), 0644);
  const std::string errPath = dir.Path() + "/refused-stderr";
  const std::string url = TheLab().SiteUrl();
  const std::string marker = TheLab().Marker();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int null = ::open("/dev/null", O_RDWR);
    if (err < 0 || null < 0) ::_exit(120);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const struct rlimit one { 1, 1 };
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgid(unused) != 0 || ::setuid(unused) != 0)
      ::_exit(121);
    // The leak check at the end would need a thread of its own.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // Without the store, whose folder the other user may not write.
    ::execl(program.c_str(), program.c_str(), "-q", "--no-db", "-t", "4", "-u", url.c_str(), "-k",
            marker.c_str(), list.c_str(), static_cast<char*>(nullptr));
    ::_exit(122);
  }
  int status = 0;
  if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the program did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << ReadFile(errPath);
  EXPECT_EQ(ReadFile(errPath),
            "zentrelix-cli: cannot start the check: the system refused a thread (Resource "
            "temporarily unavailable)\n");
#endif
}

TEST_F(CliTest, InterruptCutsTheFetchInFlightWhateverTheTimeout) {
  // Two workers each wait on a silent proxy whose answer would take the full
  // timeout of two minutes; Ctrl-C, once both wait, ends the program long
  // before that, files written.
  SilentServer silent;
  // Two lines, one proxy: a repeated line would be checked once.
  const std::string list =
      dir.Write("list.txt", silent.HostPort() + "\nsocks5://" + silent.HostPort() + "\n");
  const std::string out = dir.Path() + "/results";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  const CliResult result = RunCli(
      dir,
      {"-q", "-m", "socks5", "-t", "2", "-T", "120000", "-u", TheLab().SiteUrl(), "-k",
       TheLab().Marker(), "-o", out, list},
      "/dev/null", [&silent] { return silent.Spoken() == 2; }, std::chrono::seconds(60));
  EXPECT_EQ(result.status, 130) << result.err;
  EXPECT_EQ(::access((out + "/socks5.txt").c_str(), F_OK), 0);
}

TEST_F(CliTest, BadInputIsRefusedWithStatus2AndNothingChecked) {
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n");
  const std::string url = TheLab().SiteUrl();
  const std::string marker = TheLab().Marker();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"UnknownOption", {"-x", list}, "unknown option -x"},
      {"MissingValue", {"-u", url, "-k", marker, list, "-t"}, "needs a value"},
      {"NotAnInteger", {"-t", "many", "-u", url, "-k", marker, list}, "not an integer"},
      {"Negative", {"-T", "-1", "-u", url, "-k", marker, list}, "negative"},
      // A timeout of 0 would leave connects and waits without a limit.
      {"ZeroTimeout",
       {"-T", "0", "-u", url, "-k", marker, list},
       "timeout (-T or [setup] timeout) must be at least 1 millisecond, not 0"},
      {"ZeroTimeoutInSettings",
       {"-s", dir.Write("zero.ini", "[setup]\r\ntimeout=0\r\n"), "-u", url, "-k", marker, list},
       "timeout (-T or [setup] timeout) must be at least 1 millisecond, not 0"},
      {"UnreadableFile",
       {"-u", url, "-k", marker, dir.Path() + "/missing.txt"},
       "Cannot open file"},
      {"UnknownMode", {"-m", "socks6", "-u", url, "-k", marker, list}, "unknown mode"},
      {"NoUrl", {"-k", marker, list}, "no test address"},
      {"EmptyMarker", {"-u", url, "-k", "", list}, "empty marker"},
      // Only an http or https address with a host is fetched, and nothing
      // else is looked up.
      {"FtpTestAddress",
       {"-u", "ftp://127.0.0.1/", "-k", marker, list},
       "the test address 'ftp://127.0.0.1/' is not an http:// or https:// URL"},
      {"TestAddressNoUrl",
       {"-u", "notaurl", "-k", marker, list},
       "the test address 'notaurl' is not an http:// or https:// URL"},
      {"TestAddressWithoutHost",
       {"-u", "http:///index.html", "-k", marker, list},
       "the test address 'http:///index.html' names no host"},
      {"TestAddressPortOutOfRange",
       {"-u", "http://127.0.0.1:65536/", "-k", marker, list},
       "has a port that is not 1 to 65535"},
      {"TestAddressInTheSettingsFile",
       {"-s", dir.Write("ftp.ini", "[check]\r\ncite_url=ftp://127.0.0.1/\r\ncite_url_data=m\r\n"),
        list},
       "the test address 'ftp://127.0.0.1/' is not"},
      {"FtpJudge",
       {"--judge", "http://" + TheLab().Endpoint("judge").HostPort() + "/", "--judge",
        "ftp://127.0.0.1/", list},
       "the judge 'ftp://127.0.0.1/' is not an http:// or https:// URL"},
      // The folder of -o is looked at before the run, not after it.
      {"MissingOutputFolder",
       {"-u", url, "-k", marker, "-o", dir.Path() + "/missing", list},
       "-o " + dir.Path() + "/missing: No such file or directory"},
      {"OutputFolderIsAFile", {"-u", url, "-k", marker, "-o", list, list}, "not a folder"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Permissions hold back every user but root.
  const std::string readOnly = dir.Path() + "/read-only";
  ASSERT_EQ(::mkdir(readOnly.c_str(), 0555), 0);
  if (::geteuid() != 0)
    all.push_back({"OutputFolderNotWritable",
                   {"-u", url, "-k", marker, "-o", readOnly, list},
                   "-o " + readOnly + ": cannot write there"});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const CliResult result = RunCli(dir, c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    const auto errLines = Lines(result.err);
    ASSERT_FALSE(errLines.empty());
    EXPECT_THAT(errLines[0], testing::StartsWith("zentrelix-cli: "));
    EXPECT_THAT(errLines[0], testing::HasSubstr(c.message));
  }
}

// A script tests the status as it tests grep's: 0 when a proxy was good, 1
// when the run ended and none was, whatever --all writes.
TEST_F(CliTest, TheStatusSaysWhetherAProxyWasGood) {
  struct Case {
    const char* name;
    std::string list;
    bool all;
    int status;
  };
  const Case cases[] = {
      {"OneGood", Line("refuse") + "\n" + Line("socks5") + "\n", false, 0},
      {"OneGoodWithAll", Line("refuse") + "\n" + Line("socks5") + "\n", true, 0},
      {"NoneGood", Line("refuse") + "\n" + Line("silent") + "\n", false, 1},
      {"NoneGoodWithAll", Line("refuse") + "\n" + Line("silent") + "\n", true, 1},
      {"NoLine", "\n", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {
        "-q", "-m", "socks5", "-T", "500", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker()};
    if (c.all) args.emplace_back("--all");
    args.push_back(dir.Write("list.txt", c.list));
    const CliResult result = RunCli(dir, args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, "");
  }
}

// "-" is standard input, alone or in its place among the files.
TEST_F(CliTest, ADashAmongTheFilesIsStandardInput) {
  const std::string file = dir.Write("file.txt", Line("socks5") + "\n");
  const std::string piped = dir.Write("piped.txt", Line("socks4") + "\n");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"Alone", {"-"}, {Line("socks4") + " - socks4"}},
      {"BesideAFile", {file, "-"}, {Line("socks5") + " - socks5", Line("socks4") + " - socks4"}},
      {"BeforeAFile", {"-", file}, {Line("socks4") + " - socks4", Line("socks5") + " - socks5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = CheckArgs();
    args.insert(args.end(), {"-m", "socks45"});
    args.insert(args.end(), c.files.begin(), c.files.end());
    const CliResult result = RunCli(dir, args, piped);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, UnorderedElementsAreArray(c.found));
  }
}

// Lines that are one line but for blanks around them are checked once;
// the summary goes to standard error though it is no terminal, and says
// how many went, its counts in words.
TEST_F(CliTest, DuplicateLinesAreCheckedOnceAndTheSummaryCountsThem) {
  struct Case {
    const char* name;
    std::string list;
    std::string threads;
    std::string summary;  // the summary line without its elapsed time
    std::string tail;
  };
  const Case cases[] = {
      {"OneDuplicate", Line("socks5") + "\n" + Line("refuse") + "\n " + Line("socks5") + "\t\n",
       "1", "2/2 checked, 1 good, 1 worker, ", " elapsed, 1 duplicate line dropped"},
      {"TwoDuplicates",
       Line("socks5") + "\n" + Line("socks5") + " \n" + Line("refuse") + "\n" + Line("refuse") +
           "\n",
       "4", "2/2 checked, 1 good, 2 workers, ", " elapsed, 2 duplicate lines dropped"},
      {"NoDuplicate", Line("socks5") + "\n" + Line("refuse") + "\n", "4",
       "2/2 checked, 1 good, 2 workers, ", " elapsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult result = RunCli(
        dir, {"-m", "socks5", "-t", c.threads, "-T", "1000", "-u", TheLab().SiteUrl(), "-k",
              TheLab().Marker(), "--all", "--format", "json", dir.Write("list.txt", c.list)});
    EXPECT_EQ(result.status, 0) << result.err;
    std::multiset<std::string> checked;
    for (const std::string& line : result.out) checked.insert(ParseJsonObject(line).at("proxy"));
    EXPECT_EQ(checked, (std::multiset<std::string>{Line("socks5"), Line("refuse")}));
    const auto err = Lines(result.err);
    ASSERT_FALSE(err.empty());
    EXPECT_THAT(err[0], testing::StartsWith(c.summary));
    EXPECT_THAT(err[0], testing::EndsWith(c.tail));
  }
  // -q: nothing at all.
  const CliResult quiet = RunCli(
      dir, {"-q", "-m", "socks5", "-T", "1000", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker(),
            dir.Write("list.txt", Line("socks5") + "\n" + Line("socks5"))});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_THAT(quiet.out, testing::ElementsAre(Line("socks5") + " - socks5"));
  EXPECT_EQ(quiet.err, "");
}

// The live progress line counts a line a worker is still checking apart
// from the lines done: a run whose last line waits is not shown as over.
TEST_F(CliTest, TheProgressLineCountsTheLinesInFlight) {
  SilentServer silent;
  const std::string list = dir.Write("list.txt", silent.HostPort() + "\n");
  // Once the silent proxy has been spoken to, the next whole progress line.
  std::size_t spokenAt = std::string::npos;
  const auto progressSince = [&](const std::string& shown) {
    if (spokenAt == std::string::npos) {
      if (silent.Spoken() >= 1) spokenAt = shown.size();
      return false;
    }
    return shown.find(" elapsed, ETA ", spokenAt) != std::string::npos;
  };
  const CliResult result = RunCliOnTerminal(dir,
                                            {"-m", "socks5", "-t", "4", "-T", "120000", "-u",
                                             TheLab().SiteUrl(), "-k", TheLab().Marker(), list},
                                            progressSince);
  EXPECT_EQ(result.status, 130);
  ASSERT_NE(spokenAt, std::string::npos) << result.err;
  const std::string after = result.err.substr(spokenAt);
  const std::size_t line = after.rfind("\r\033[K", after.find(" elapsed, ETA "));
  ASSERT_NE(line, std::string::npos) << after;
  EXPECT_THAT(after.substr(line + 4),
              testing::StartsWith("0/1 checked, 1 in flight, 0 good, 1 thread, "))
      << after;
  EXPECT_THAT(after.substr(line + 4), testing::HasSubstr("ETA --:--")) << after;
}

// A reader of the output that goes away ends the run as Ctrl-C does (the
// fetches cut, the files written), and the program ends by SIGPIPE; an
// output that can't be written otherwise ends it with status 2.
TEST_F(CliTest, AnOutputThatCanNoLongerBeWrittenStopsTheRun) {
  SilentServer silent;
  struct Case {
    const char* name;
    std::string shell;  // the program's part of a shell command
    int status;
    std::vector<std::string> out;
    std::string err;
  };
  const Case cases[] = {
      {"ReaderGone",
       "\"$0\" \"$@\" | head -n 1; exit \"${PIPESTATUS[0]}\"",
       128 + SIGPIPE,
       {Line("socks5") + " - socks5"},
       ""},
      {"DiskFull",
       "exec \"$0\" \"$@\" > /dev/full",
       2,
       {},
       "zentrelix-cli: cannot write standard output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.Path() + "/results-" + c.name;
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    // Two workers wait on silent proxies for two minutes, unless the run
    // is stopped.
    const std::string list = dir.Write(
        "list.txt", silent.HostPort() + "\n" + silent.HostPort() + "\n" + Line("socks5") + "\n");
    const CliResult result = RunCommand(
        dir,
        {"/bin/bash", "-c", c.shell, ZENTRELIX_CLI_PATH, "-q", "-m", "socks5", "-t", "3", "-T",
         "120000", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker(), "-o", out, list},
        "/dev/null", nullptr, std::chrono::seconds(30), SIGINT);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(ReadFile(out + "/socks5.txt"), Line("socks5") + "\r\n");
  }
}

// Result files that could not be written at the end fail the run, though
// its verdicts were printed.
TEST_F(CliTest, ResultFilesThatCannotBeWrittenFailTheRun) {
  const std::string out = dir.Path() + "/results";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  // A folder where the file should go: no user, root included, can write it.
  ASSERT_EQ(::mkdir((out + "/socks5.txt").c_str(), 0755), 0);
  auto args = CheckArgs();
  args.insert(args.end(),
              {"-m", "socks5", "-o", out, dir.Write("list.txt", Line("socks5") + "\n")});
  const CliResult result = RunCli(dir, args);
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_THAT(result.out, testing::ElementsAre(Line("socks5") + " - socks5"));
  EXPECT_THAT(result.err, testing::HasSubstr("socks5.txt")) << result.err;
}

TEST_F(CliTest, HelpPrintsTheUsage) {
  const CliResult result = RunCli(dir, {"--help"});
  EXPECT_EQ(result.status, 0);
  ASSERT_FALSE(result.out.empty());
  EXPECT_THAT(result.out[0], testing::StartsWith("usage: zentrelix-cli"));
}

TEST_F(CliTest, VersionPrintsTheProgramsVersionAndChecksNothing) {
  // Nothing else is needed: no test address, no marker, no list.
  const CliResult result = RunCli(dir, {"--version"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, testing::ElementsAre(std::string("zentrelix-cli ") + kZentrelixVersion));
  EXPECT_EQ(result.err, "");
}

TEST_F(CliTest, ProxyExitingFromTheOperatorsOwnAddressIsTransparent) {
  // This lab's proxies connect on from 127.0.0.1, the address the
  // program's own fetch of the judge comes from.
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n");
  const std::string judge = "http://" + TheLab().Endpoint("judge").HostPort() + "/json";
  const CliResult result =
      RunCli(dir, {"-q", "-m", "socks5", "-T", "2000", "--judge", judge, "--format", "json", list});
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(result.out.size(), 1u) << result.err;
  const auto record = ParseJsonObject(result.out[0]);
  EXPECT_EQ(record.at("proxy"), Line("socks5"));
  EXPECT_EQ(record.at("kind"), "socks5");
  EXPECT_EQ(record.at("exit_ip"), "127.0.0.1");
  EXPECT_EQ(record.at("anonymity"), "transparent");
}

// The proxies of the judge lab connect on from 127.0.0.2, while the
// program's own fetch of the judge comes from 127.0.0.1.
class CliJudgeTest : public LabSuite<CliJudgeTest> {
 public:
  static std::unique_ptr<Lab> StartShared() {
    return std::make_unique<Lab>(LabOptions{.socks5 = 1,
                                            .socks5auth = 1,
                                            .http = 1,
                                            .refuse = 1,
                                            .slow = 1,
                                            .judge = 1,
                                            .httpxff = 1,
                                            .httpvia = 1,
                                            .exitIp = "127.0.0.2",
                                            .maxSeconds = 300,
                                            .slowMs = 2});
  }

 protected:
  static std::string JudgeUrl(const std::string& path) {
    return "http://" + TheLab().Endpoint("judge").HostPort() + path;
  }
  std::string Password() const { return TheLab().Options().authPass; }
  // A country and an AS database for the lab's addresses: its proxies
  // listen on 127.0.0.1 (DE) and exit from 127.0.0.2 (NL).
  std::pair<std::string, std::string> WriteLabDatabases() const {
    const std::string countryDb = dir.File("country.mmdb");
    const std::string asnDb = dir.File("asn.mmdb");
    WriteGeoDb(countryDb, {{.Cidr = "127.0.0.1/32", .Country = "DE"},
                           {.Cidr = "127.0.0.2/32", .Country = "NL"}});
    WriteGeoDb(asnDb, {{.Cidr = "127.0.0.1/32", .Asn = 64496, .AsOrg = "Entry, \"Net\""},
                       {.Cidr = "127.0.0.2/32", .Asn = 64497, .AsOrg = "Exit Net"}});
    return {countryDb, asnDb};
  }
  std::string Credentials() const { return TheLab().Options().authUser + ":" + Password(); }

  TempDir dir{"zentrelix-cli-judge"};
};

TEST_F(CliJudgeTest, JudgeGivesExitAddressAndLevelInJsonAndCsv) {
  // A user name that JSON must escape and CSV must quote: the HTTP proxies
  // here ask for none and let the request pass.
  const std::string user = "u\"s,er\\x:pw@";
  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {user + Line("http"), {"http", "elite"}},
      {user + Line("httpvia"), {"http", "anonymous"}},
      {user + Line("httpxff"), {"http", "transparent"}},
      {Line("socks5"), {"socks5", "elite"}},
      {Credentials() + "@" + Line("socks5auth"), {"socks5", "elite"}},
  };
  std::string text;
  for (const auto& [line, verdict] : expected) text += line + "\n";
  const std::string list = dir.Write("list.txt", text);
  struct Case {
    const char* name;
    const char* page;  // the judge's text or JSON echo
    const char* format;
  };
  for (const Case& c : {Case{"TextPageJson", "/", "json"}, Case{"JsonPageCsv", "/json", "csv"},
                        Case{"TextPageCsv", "/", "csv"}, Case{"JsonPageJson", "/json", "json"}}) {
    SCOPED_TRACE(c.name);
    const CliResult result = RunCli(dir, {"-q", "-m", "all", "-T", "1000", "--judge",
                                          JudgeUrl(c.page), "--format", c.format, list});
    std::vector<std::map<std::string, std::string>> records;
    if (std::string(c.format) == "csv") {
      ASSERT_FALSE(result.out.empty()) << result.err;
      EXPECT_EQ(result.out[0],
                "proxy,kind,latency_ms,first_byte_ms,attempt,exit_ip,anonymity,exit_shared,"
                "exits_elsewhere");
      records = CsvObjects(result.out);
    } else {
      for (const std::string& line : result.out) records.push_back(ParseJsonObject(line));
    }
    EXPECT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::pair<std::string, std::string>> found;
    for (const auto& record : records) {
      SCOPED_TRACE(record.at("proxy"));
      EXPECT_EQ(record.at("exit_ip"), "127.0.0.2");
      EXPECT_EQ(record.at("attempt"), "1");
      ASSERT_TRUE(IsCount(record.at("latency_ms")) && IsCount(record.at("first_byte_ms")));
      EXPECT_LE(std::stoi(record.at("first_byte_ms")), std::stoi(record.at("latency_ms")));
      found[record.at("proxy")] = {record.at("kind"), record.at("anonymity")};
    }
    // Each line is good in its own kind only.
    EXPECT_EQ(found, expected);
  }
}

// Databases made for the lab's addresses: the proxies listen on 127.0.0.1
// and exit from 127.0.0.2.
TEST_F(CliJudgeTest, GeoDatabasesTellWhereEachProxyAndItsExitAreInJsonAndCsv) {
  if (const std::string why = GeoDbWriterUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto [countryDb, asnDb] = WriteLabDatabases();
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n" + Line("refuse") + "\n");
  for (const char* format : {"json", "csv"}) {
    SCOPED_TRACE(format);
    const CliResult result =
        RunCli(dir, {"-q", "-m", "socks5", "-T", "1000", "--all", "--judge", JudgeUrl("/"),
                     "--geo-db", countryDb, "--asn-db", asnDb, "--format", format, list});
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::map<std::string, std::string>> records;
    if (std::string(format) == "csv") {
      ASSERT_FALSE(result.out.empty()) << result.err;
      EXPECT_EQ(result.out[0],
                "proxy,kind,latency_ms,first_byte_ms,attempt,exit_ip,anonymity,exit_shared,"
                "exits_elsewhere,status,reason,code,error,entry_ip,country,asn,as_org,exit_country,"
                "exit_asn,exit_as_org");
      records = CsvObjects(result.out);
    } else {
      for (const std::string& line : result.out) records.push_back(ParseJsonObject(line));
    }
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
      SCOPED_TRACE(record.at("proxy"));
      // The refusing port's host is an address, so its place is known too.
      EXPECT_EQ(record.at("entry_ip"), "127.0.0.1");
      EXPECT_EQ(record.at("country"), "DE");
      EXPECT_EQ(record.at("asn"), "64496");
      EXPECT_EQ(record.at("as_org"), "Entry, \"Net\"");
      if (record.at("status") == "good") {
        EXPECT_EQ(record.at("exit_country"), "NL");
        EXPECT_EQ(record.at("exit_asn"), "64497");
        EXPECT_EQ(record.at("exit_as_org"), "Exit Net");
      } else {
        // No exit without an answer: empty in csv, null in json.
        EXPECT_TRUE(record.at("exit_country").empty() || record.at("exit_country") == "null");
      }
    }
  }
}

TEST_F(CliJudgeTest, CountryFiltersKeepRecordsByTheExitCountryElseTheEntrys) {
  if (const std::string why = GeoDbWriterUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto [countryDb, asnDb] = WriteLabDatabases();
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n" + Line("refuse") + "\n");
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> kept;  // "status reason" of each record written
  };
  // The good record exits in NL; the refused one has no exit and is filed
  // under its entry, DE.
  const Case cases[] = {
      {{"--country", "nl"}, {"good"}},
      {{"--country", "DE, fr"}, {"not-good"}},
      {{"--not-country", "NL"}, {"not-good"}},
      {{"--country", "NL,DE", "--not-country", "DE"}, {"good"}},
      {{"--country", "FR"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter[1]);
    std::vector<std::string> args = {"-q",       "-m",      "socks5",   "-T",
                                     "1000",     "--all",   "--judge",  JudgeUrl("/"),
                                     "--geo-db", countryDb, "--format", "json"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    args.push_back(list);
    const CliResult result = RunCli(dir, args);
    EXPECT_EQ(result.status, c.kept == std::vector<std::string>{"good"} ? 0 : 1) << result.err;
    std::vector<std::string> kept;
    for (const std::string& line : result.out) kept.push_back(ParseJsonObject(line).at("status"));
    EXPECT_EQ(kept, c.kept);
  }
  // Without a country database no record has a country to keep it by.
  const CliResult refused = RunCli(dir, {"-q", "--judge", JudgeUrl("/"), "--country", "DE", list});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("country database"), std::string::npos) << refused.err;
}

// Every proxy of the lab exits from 127.0.0.2 and is reached at 127.0.0.1.
TEST_F(CliJudgeTest, LinesThatShareAnExitAreCountedAndUniqueExitKeepsOne) {
  const std::vector<std::string> lines = {Line("socks5"), Line("http"), Line("httpvia"),
                                          Line("httpxff")};
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const std::string list = dir.Write("list.txt", text);
  const std::vector<std::string> common = {"-m",          "all",      "-T",   "1000",   "--judge",
                                           JudgeUrl("/"), "--format", "json", "--sort", "latency"};
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--all", list});
  const CliResult all = RunCli(dir, args);
  EXPECT_EQ(all.status, 0) << all.err;
  int good = 0;
  int lastLatency = -1;
  for (const std::string& line : all.out) {
    const auto record = ParseJsonObject(line);
    if (record.at("status") != "good") continue;
    ++good;
    // Written at the end, so the count is the whole run's.
    EXPECT_EQ(record.at("exit_shared"), "4") << line;
    EXPECT_EQ(record.at("exits_elsewhere"), "true") << line;
    EXPECT_GE(std::stoi(record.at("latency_ms")), lastLatency);
    lastLatency = std::stoi(record.at("latency_ms"));
  }
  EXPECT_EQ(good, 4);
  EXPECT_NE(all.err.find("shared exits: 127.0.0.2 (4 lines)"), std::string::npos) << all.err;

  args = common;
  args.insert(args.end(), {"-q", "--unique-exit", "-o", dir.Path(), list});
  const CliResult unique = RunCli(dir, args);
  EXPECT_EQ(unique.status, 0) << unique.err;
  ASSERT_EQ(unique.out.size(), 1u) << "one line per exit address";
  EXPECT_EQ(ParseJsonObject(unique.out[0]).at("exit_shared"), "4");
  EXPECT_EQ(dir.Read("results.json"), unique.out[0] + "\n");

  // Without a judge there is no exit address to go by.
  const CliResult refused =
      RunCli(dir, {"-q", "-u", TheLab().SiteUrl(), "-k", TheLab().Marker(), "--unique-exit", list});
  EXPECT_EQ(refused.status, 2);
}

// Without a database named, the run looks in the folders
// ZENTRELIX_GEO_DIRS lists here in place of the usual ones.
TEST_F(CliJudgeTest, DatabasesFoundInTheSearchFoldersAndNoneSwitchesThemOff) {
  if (const std::string why = GeoDbWriterUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto [countryDb, asnDb] = WriteLabDatabases();
  std::filesystem::create_directories(dir.File("user"));
  std::filesystem::create_directories(dir.File("system"));
  std::filesystem::copy_file(countryDb, dir.File("user/geo-whois-asn-country.mmdb"));
  std::filesystem::copy_file(asnDb, dir.File("system/GeoLite2-ASN.mmdb"));
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n");
  const std::string folders =
      dir.File("missing") + ":" + dir.File("user") + ":" + dir.File("system");
  const ScopedVariable search("ZENTRELIX_GEO_DIRS", folders);
  const std::vector<std::string> common = {"-q",      "-m",          "socks5",   "-T",  "1000",
                                           "--judge", JudgeUrl("/"), "--format", "json"};

  std::vector<std::string> args = common;
  args.insert(args.end(), {"--country", "NL", list});
  const CliResult found = RunCli(dir, args);
  EXPECT_EQ(found.status, 0) << found.err;
  ASSERT_EQ(found.out.size(), 1u) << found.err;
  const auto record = ParseJsonObject(found.out[0]);
  EXPECT_EQ(record.at("country"), "DE");
  EXPECT_EQ(record.at("exit_country"), "NL");
  EXPECT_EQ(record.at("exit_asn"), "64497");

  args = common;
  args.insert(args.end(), {"--geo-db", "none", "--asn-db", "none", list});
  const CliResult off = RunCli(dir, args);
  EXPECT_EQ(off.status, 0) << off.err;
  ASSERT_EQ(off.out.size(), 1u) << off.err;
  EXPECT_EQ(ParseJsonObject(off.out[0]).count("entry_ip"), 0u) << off.out[0];
  // Switched off, no country is there to filter by.
  args.insert(args.end() - 1, {"--country", "NL"});
  EXPECT_EQ(RunCli(dir, args).status, 2);
}

TEST_F(CliJudgeTest, AGeoDatabaseThatCantBeOpenedIsRefusedWithStatus2) {
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n");
  dir.Write("corrupt.mmdb", std::string(2048, 'z'));
  for (const std::string option : {"--geo-db", "--asn-db"}) {
    for (const std::string& path : {dir.File("missing.mmdb"), dir.File("corrupt.mmdb")}) {
      SCOPED_TRACE(option + " " + path);
      const CliResult result =
          RunCli(dir, {"-q", "-m", "socks5", "--judge", JudgeUrl("/"), option, path, list});
      EXPECT_EQ(result.status, 2);
      EXPECT_TRUE(result.out.empty());
      EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
    }
  }
}

// A folder on the search path that every user may write, as a program
// kept in /tmp: a database dropped there by anyone is passed over, and the
// run says so once.
TEST_F(CliJudgeTest, ADatabaseInAFolderEveryUserMayWriteIsPassedOverAndTold) {
  if (const std::string why = GeoDbWriterUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto [countryDb, asnDb] = WriteLabDatabases();
  const std::string shared = dir.File("shared");
  std::filesystem::create_directories(shared);
  std::filesystem::copy_file(countryDb, shared + "/GeoLite2-Country.mmdb");
  std::filesystem::copy_file(asnDb, shared + "/GeoLite2-ASN.mmdb");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const ScopedVariable search("ZENTRELIX_GEO_DIRS", shared);
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n");
  const std::string told =
      "not looking for databases in " + shared + "/: every user may write to it";
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };

  const CliResult plain = RunCli(dir, {"-q", "-m", "socks5", "-T", "1000", "--judge", JudgeUrl("/"),
                                       "--format", "json", list});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(count(plain.err, told), 1u) << plain.err;
  ASSERT_EQ(plain.out.size(), 1u) << plain.err;
  EXPECT_EQ(ParseJsonObject(plain.out[0]).count("entry_ip"), 0u) << plain.out[0];
  // With a filter on countries the run can't go on without one.
  const CliResult filtered =
      RunCli(dir, {"-q", "-m", "socks5", "--judge", JudgeUrl("/"), "--country", "DE", list});
  EXPECT_EQ(filtered.status, 2);
  EXPECT_EQ(count(filtered.err, told), 1u) << filtered.err;
}

TEST_F(CliJudgeTest, ADatabaseOfTheOtherKindIsRefusedWithStatus2) {
  if (const std::string why = GeoDbWriterUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string countryDb = dir.File("GeoLite2-Country.mmdb");
  const std::string asnDb = dir.File("GeoLite2-ASN.mmdb");
  WriteGeoDb(countryDb, {{.Cidr = "127.0.0.1/32", .Country = "DE"}}, "GeoLite2-Country");
  WriteGeoDb(asnDb, {{.Cidr = "127.0.0.1/32", .Asn = 64496, .AsOrg = "Net"}}, "GeoLite2-ASN");
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n");
  struct Case {
    const char* option;
    std::string path;
    const char* type;
  };
  // Given as the country database, the AS one would keep no record at all.
  const Case cases[] = {{"--geo-db", asnDb, "GeoLite2-ASN"},
                        {"--asn-db", countryDb, "GeoLite2-Country"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::vector<std::string> args{"-q", "-m", "socks5", "--judge", JudgeUrl("/"), c.option, c.path};
    if (c.option == std::string("--geo-db")) args.insert(args.end(), {"--country", "DE"});
    args.push_back(list);
    const CliResult result = RunCli(dir, args);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(result.err.find(c.path), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.type), std::string::npos) << result.err;
  }
}

TEST_F(CliJudgeTest, WithoutAJudgeTheRecordsHaveNoExitOrLevel) {
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n");
  const CliResult result =
      RunCli(dir, {"-q", "-m", "socks5", "-T", "2000", "-u", TheLab().SiteUrl(), "-k",
                   TheLab().Marker(), "--format", "json", list});
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(result.out.size(), 1u);
  const auto record = ParseJsonObject(result.out[0]);
  EXPECT_EQ(record.size(), 5u) << result.out[0];
  EXPECT_EQ(record.at("proxy"), Line("socks5"));
  EXPECT_EQ(record.count("exit_ip") + record.count("anonymity"), 0u);
}

TEST_F(CliJudgeTest, SortLatencyWritesFastestFirstAndResultsJsonBesideTheFiles) {
  // One worker takes the lines last first: the slow proxy is found first.
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n" + Line("slow") + "\n");
  const std::string out = dir.Path() + "/results";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  for (const bool sorted : {false, true}) {
    SCOPED_TRACE(sorted ? "sorted" : "as found");
    std::vector<std::string> args = {"-q",
                                     "-m",
                                     "socks5",
                                     "-t",
                                     "1",
                                     "-T",
                                     "5000",
                                     "-u",
                                     TheLab().SiteUrl(),
                                     "-k",
                                     TheLab().Marker(),
                                     "-o",
                                     out,
                                     "--format",
                                     "json"};
    if (sorted) args.insert(args.end(), {"--sort", "latency"});
    args.push_back(list);
    const CliResult result = RunCli(dir, args);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> order;
    for (const std::string& line : result.out) order.push_back(ParseJsonObject(line).at("proxy"));
    if (sorted) {
      EXPECT_THAT(order, testing::ElementsAre(Line("socks5"), Line("slow")));
    } else {
      EXPECT_THAT(order, testing::ElementsAre(Line("slow"), Line("socks5")));
    }
    // results.json holds the same records in the same order.
    EXPECT_EQ(Lines(ReadFile(out + "/results.json")), result.out);
    EXPECT_EQ(ReadFile(out + "/socks5.txt"), Line("slow") + "\r\n" + Line("socks5") + "\r\n");
  }
}

TEST_F(CliJudgeTest, ParseExtendedKeepsCredentialedItems) {
  const std::string item = Credentials() + "@" + Line("socks5auth");
  const std::string text = dir.Write("pasted.txt", "login " + item + ", more\nnothing here\n");
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "plain");
    const CliResult result =
        RunCli(dir,
               {"-q", "-m", "socks5", "-T", "1000", "-u", TheLab().SiteUrl(), "-k",
                TheLab().Marker(), extended ? "--parse=extended" : "--parse"},
               text);
    EXPECT_EQ(result.status, extended ? 0 : 1) << result.err;
    // Plain Parse keeps the address alone, which the proxy refuses.
    if (extended) {
      EXPECT_THAT(result.out, testing::ElementsAre(item + " - socks5"));
    } else {
      EXPECT_THAT(result.out, testing::IsEmpty());
    }
  }
}

TEST_F(CliJudgeTest, CredentialsOnlyInTheResultLines) {
  // Good and failing lines with the lab's password: refused connections,
  // a wrong user, a proxy that wants credentials the line lacks.
  const std::string pass = Password();
  const std::string good = Credentials() + "@" + Line("socks5auth");
  const std::string fourFields = Line("socks5auth") + ":" + Credentials();
  const std::string list = dir.Write(
      "list.txt", good + "\n" + fourFields + "\n" + "other:" + pass + "@" + Line("socks5auth") +
                      "\n" + Credentials() + "@" + Line("refuse") + "\n" + "socks5://" +
                      Credentials() + "@" + Line("refuse") + "\n" + Line("socks5auth") + "\n");
  // A folder where the result file should be: every save fails with a
  // message, and the run with status 2.
  const std::string out = dir.Path() + "/results";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((out + "/socks5.txt").c_str(), 0755), 0);
  for (const char* format : {"text", "json", "csv"}) {
    SCOPED_TRACE(format);
    const CliResult result = RunCli(dir, {"-m", "socks5", "-T", "2000", "--judge", JudgeUrl("/"),
                                          "--format", format, "-o", out, list});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_THAT(result.err, testing::HasSubstr("zentrelix-cli: "));
    EXPECT_EQ(result.err.find(pass), std::string::npos) << result.err;
    std::size_t withPassword = 0;
    for (const std::string& line : result.out) {
      if (line.find(pass) == std::string::npos) continue;
      ++withPassword;
      EXPECT_TRUE(line.find(good) != std::string::npos ||
                  line.find(fourFields) != std::string::npos)
          << line;
    }
    EXPECT_EQ(withPassword, 2u);
  }
}

// An HTTP proxy on the plain-http road writes the judge's page itself. This
// one forges it: its address field is a spreadsheet formula with terminal
// escape codes in it. The line's user name is one too.
TEST_F(CliJudgeTest, HostileTextNeverReachesTheTerminalOrACsvCellAsWritten) {
  const std::string page =
      "REMOTE_ADDR = =HYPERLINK(\"http://evil.invalid/\",\"x\")\x1b[31mRED\x1b]0;title\x07\n";
  ScriptServer forger([&page](ScriptPeer& peer) {
    if (peer.ReadHead().empty()) return;
    peer.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
              "\r\nConnection: close\r\n\r\n" + page);
    peer.WaitClosed();
  });
  const std::string line = "=1+1\x1b[31m:pw@" + forger.HostPort();
  // The escape character as the terminal and the cell get it: replaced.
  const std::string shown = "=1+1\xEF\xBF\xBD[31m:pw@" + forger.HostPort();
  const std::string list = dir.Write("list.txt", line + "\n");
  for (const char* format : {"text", "csv", "json"}) {
    SCOPED_TRACE(format);
    const CliResult result = RunCli(dir, {"-q", "-m", "http", "-T", "2000", "--judge",
                                          JudgeUrl("/"), "--format", format, list});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& out : result.out) {
      EXPECT_EQ(out.find_first_of("\x1b\x07"), std::string::npos) << out;
      EXPECT_EQ(out.find("HYPERLINK"), std::string::npos) << out;
    }
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    if (std::string(format) == "text") {
      EXPECT_THAT(result.out, testing::ElementsAre(shown + " - http"));
      continue;
    }
    std::map<std::string, std::string> record;
    if (std::string(format) == "csv") {
      const auto records = CsvObjects(result.out);
      ASSERT_EQ(records.size(), 1u) << result.err;
      record = records[0];
      // The spreadsheet reads the cell as text, not as a formula.
      EXPECT_EQ(record.at("proxy"), "'" + shown);
      EXPECT_EQ(record.at("exit_ip"), "");
    } else {
      ASSERT_EQ(result.out.size(), 1u) << result.err;
      record = ParseJsonObject(result.out[0]);
      // JSON escapes the character: the reader gets the line as written.
      EXPECT_EQ(record.at("proxy"), line);
      EXPECT_EQ(record.at("exit_ip"), "null");
    }
    EXPECT_EQ(record.at("anonymity"), "unknown");
  }
}

// A judge that does not answer at the start is left out and named without
// its credentials; with none left the run does not start, and the result
// files of the run before stay as they were.
TEST_F(CliJudgeTest, DeadJudgesAreLeftOutAndWithoutAnyTheRunDoesNotStart) {
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n" + Line("http") + "\n");
  const std::string dead = "http://judgeuser:judgesecret@" + Line("refuse") + "/";
  const std::string shown = "http://" + Line("refuse") + "/";

  const CliResult oneLeft = RunCli(
      dir, {"-q", "-m", "all", "-T", "1000", "--judge", dead, "--judge", JudgeUrl("/json"), list});
  EXPECT_EQ(oneLeft.status, 0) << oneLeft.err;
  EXPECT_THAT(oneLeft.err, testing::HasSubstr("the judge " + shown +
                                              " did not answer as a judge without a proxy"));
  EXPECT_EQ(oneLeft.err.find("judgesecret"), std::string::npos) << oneLeft.err;
  EXPECT_THAT(oneLeft.out, testing::UnorderedElementsAre(Line("socks5") + " - socks5",
                                                         Line("http") + " - http"));

  const std::string out = dir.File("out");
  std::filesystem::create_directory(out);
  const CliResult first =
      RunCli(dir, {"-q", "-m", "all", "-T", "1000", "--judge", JudgeUrl("/"), "-o", out, list});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.out.size(), 2u) << first.err;
  const std::string kept = ReadFile(out + "/socks5.txt");
  ASSERT_THAT(kept, testing::HasSubstr(Line("socks5")));
  const CliResult none = RunCli(dir, {"-m", "all", "-T", "1000", "--judge", dead, "--judge",
                                      shown + "json", "-o", out, list});
  EXPECT_EQ(none.status, 2) << none.err;
  EXPECT_THAT(none.err, testing::HasSubstr("cannot start the check: none of the judges answered"));
  EXPECT_EQ(none.err.find("judgesecret"), std::string::npos) << none.err;
  EXPECT_THAT(none.out, testing::IsEmpty());
  EXPECT_EQ(ReadFile(out + "/socks5.txt"), kept);
}

// A plain-http judge's page is the proxy's to write; the run says so once,
// at its start, without the judge's address (it may hold credentials).
TEST_F(CliJudgeTest, APlainHttpJudgeIsWarnedOfOnceAtTheStart) {
  const std::string list = dir.Write("list.txt", Line("socks5") + "\n" + Line("http") + "\n");
  const std::string withCredentials =
      "http://judgeuser:judgesecret@" + TheLab().Endpoint("judge").HostPort() + "/";
  struct Case {
    const char* name;
    std::vector<std::string> source;
    std::size_t warnings;
    // The https judge refuses connections: with no judge left the run
    // does not start.
    int status;
  };
  const Case cases[] = {
      {"PlainHttpJudge", {"--judge", withCredentials}, 1, 0},
      {"HttpsJudge", {"--judge", "https://" + Line("refuse") + "/"}, 0, 2},
      {"NoJudge", {"-u", TheLab().SiteUrl(), "-k", TheLab().Marker()}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-m", "all", "-T", "1000"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    args.push_back(list);
    const CliResult result = RunCli(dir, args);
    EXPECT_EQ(result.status, c.status) << result.err;
    std::size_t warnings = 0;
    for (const std::string& errLine : Lines(result.err)) {
      if (errLine.find("zentrelix-cli: warning: the judge is a plain http:// address") ==
          std::string::npos)
        continue;
      ++warnings;
      EXPECT_THAT(errLine, testing::HasSubstr("use an https:// judge"));
    }
    EXPECT_EQ(warnings, c.warnings) << result.err;
    EXPECT_EQ(result.err.find("judgesecret"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace zentrelix::test
