// "zentrelix-cli judge" as an operator runs it, fetched by curl: both page
// formats with an intact check, refusals, the end on a signal, and bad
// command lines refused before anything listens.
#include <signal.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/clirunner.h"
#include "common/ascii.h"
#include "common/numbers.h"
#include "engine/check/judgepage.h"
#include "net/http/judgecheck.h"
#include "support/childprocess.h"
#include "support/commandoutput.h"
#include "support/loopback.h"
#include "support/tempdir.h"

namespace zentrelix::test {
namespace {

// Runs the judge command as a child process, fetches its pages with a real curl and checks what
// came back. RunJudge ties the steps together: it hands RunCli a callback that looks for the port
// in the child's stderr, calls the test's fetch once the port is there, and has the run ended by a
// signal. The tests only collect answers while the judge is up and check them after RunJudge
// returns, together with its exit status. The last test needs no fetch: it expects bad command
// lines and a port already in use to end the command by themselves.
struct CurlAnswer {
  int status = 0;
  std::vector<std::string> headers;
  std::string body;
};

// Runs curl with `args` and splits what -i printed into the last answer's
// status, header lines and body.
std::optional<CurlAnswer> Curl(const std::string& curl, const std::string& args) {
  const std::string command = curl + " -sS -i --max-time 20 " + args;
  const std::optional<std::string> output = CommandOutput(command);
  if (!output) return std::nullopt;
  const std::string& out = *output;
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || out.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  CurlAnswer answer;
  answer.status = static_cast<int>(ReadDigits(out.substr(9, 3)).value_or(0));
  std::size_t pos = out.find("\r\n") + 2;
  while (pos < end) {
    const std::size_t eol = out.find("\r\n", pos);
    answer.headers.push_back(out.substr(pos, eol - pos));
    pos = eol + 2;
  }
  answer.body = out.substr(end + 4);
  return answer;
}

// Returns the value of the first header with this name, in any letter case and without leading
// spaces, or an empty string if there is none.
std::string HeaderOf(const CurlAnswer& answer, std::string_view name) {
  for (const std::string& line : answer.headers) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && EqualsNoCaseAscii(line.substr(0, colon), name))
      return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return {};
}

// The port from "judge listening on ADDR:PORT" once the judge has written
// it; 0 before.
int ListeningPort(const TempDir& dir) {
  const std::string err = dir.Read("stderr");
  const std::size_t line = err.find("judge listening on ");
  if (line == std::string::npos) return 0;
  // Stderr may be read while the line is still being written. Waiting for its newline keeps a
  // partial port, such as 80 of 8080, from being used.
  const std::size_t eol = err.find('\n', line);
  if (eol == std::string::npos) return 0;
  // Searching backwards from the line's end finds the colon before the port even in "[::1]:8080".
  const std::size_t colon = err.rfind(':', eol);
  return static_cast<int>(ReadDigits(err.substr(colon + 1, eol - colon - 1), 65535).value_or(0));
}

class CliJudgeTest : public testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so every test of this fixture is skipped
  // without curl.
  void SetUp() override {
    FCurl = FindProgram("curl");
    if (FCurl.empty()) GTEST_SKIP() << "curl is not installed";
  }

  // Starts the judge on `listen`, runs `fetch` with its port once it
  // listens, then ends it with `signal`.
  CliResult RunJudge(const std::string& listen, const std::function<void(int port)>& fetch,
                     int signal = SIGTERM) {
    return RunCli(
        FDir, {"judge", "--listen", listen, "--max-connections", "4"}, "/dev/null",
        [&] {
          const int port = ListeningPort(FDir);
          // False tells RunCli that the judge is not ready yet; `fetch` must not run without a
          // port.
          if (port == 0) return false;
          fetch(port);
          return true;
        },
        std::chrono::seconds(120), signal);
  }

  // Passed to RunCli for each run; ListeningPort reads the child's "stderr" file from here.
  TempDir FDir;
  std::string FCurl;
};

TEST_F(CliJudgeTest, CurlFetchesBothFormatsWithAnIntactCheck) {
  std::vector<std::pair<std::string, std::optional<CurlAnswer>>> answers;
  const std::string token = NewJudgeCheckToken();
  const CliResult result = RunJudge("127.0.0.1:0", [&](int port) {
    for (const std::string path : {"/", "/json"}) {
      const std::string url =
          WithJudgeCheck("http://127.0.0.1:" + std::to_string(port) + path + "?lang=en", token);
      // The single quotes keep the shell from acting on the <, > and & of the header value and the
      // URL.
      answers.emplace_back(path, Curl(FCurl, "-H 'X-Probe: <1&2>' '" + url + "'"));
    }
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.rfind("judge listening on 127.0.0.1:", 0), 0u) << result.err;
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& [path, answer] : answers) {
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path;
    EXPECT_EQ(VerifyJudgeCheck(token, HeaderOf(*answer, kJudgeCheckHeader), answer->body),
              JudgeCheckVerdict::Intact)
        << path;
    EXPECT_EQ(HeaderOf(*answer, "Content-Type"),
              path == "/" ? "text/html; charset=utf-8" : "application/json");
    const JudgeEcho echo = ReadJudgePage(answer->body);
    ASSERT_TRUE(echo.Parsed) << answer->body;
    EXPECT_EQ(echo.RemoteAddr, "127.0.0.1");
    // The probe value holds characters that are special in HTML, so it must come back unchanged
    // from both the HTML and the JSON page.
    bool probe = false;
    bool agent = false;
    for (const auto& [name, value] : echo.Headers) {
      probe = probe || (EqualsNoCaseAscii(name, "X-Probe") && value == "<1&2>");
      agent = agent || (EqualsNoCaseAscii(name, "User-Agent") && value.rfind("curl/", 0) == 0);
    }
    EXPECT_TRUE(probe && agent) << answer->body;
  }
}

TEST_F(CliJudgeTest, CurlIsRefusedWhatTheJudgeDoesNotServe) {
  struct Row {
    const char* name;
    std::string args;  // before the address
    std::string path;
    int status;
  };
  const std::vector<Row> rows = {
      {"OtherPath", "", "/etc/passwd", 404},
      {"Post", "-X POST -d x=1", "/", 405},
      {"BadToken", "", "/json?zcheck=a.b", 400},
      {"LongLine", "", "/?" + std::string(9000, 'a'), 414},
      {"LongHeader", "-H 'X-Big: " + std::string(9000, 'b') + "'", "/", 431},
  };
  std::vector<std::optional<CurlAnswer>> answers;
  const CliResult result = RunJudge("127.0.0.1:0", [&](int port) {
    for (const Row& row : rows)
      answers.push_back(
          Curl(FCurl, row.args + " 'http://127.0.0.1:" + std::to_string(port) + row.path + "'"));
  });
  EXPECT_EQ(result.status, 0) << result.err;
  // One answer is stored per row, failed fetches included, so index i means the same row in both
  // vectors.
  ASSERT_EQ(answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(answers[i]) << rows[i].name;
    EXPECT_EQ(answers[i]->status, rows[i].status) << rows[i].name;
  }
}

TEST_F(CliJudgeTest, ListensOnIPv6AndEndsOnCtrlC) {
  if (!LoopbackSocket("::1").Valid()) GTEST_SKIP() << "no IPv6 loopback";
  std::optional<CurlAnswer> answer;
  const CliResult result = RunJudge(
      "[::1]:0",
      [&](int port) {
        // With -g curl takes the brackets of the IPv6 address literally instead of as a range
        // pattern.
        answer = Curl(FCurl, "-g 'http://[::1]:" + std::to_string(port) + "/json'");
      },
      SIGINT);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.rfind("judge listening on [::1]:", 0), 0u) << result.err;
  ASSERT_TRUE(answer);
  EXPECT_EQ(ReadJudgePage(answer->body).RemoteAddr, "::1") << answer->body;
  // This URL carries no check token, so the answer must have no check header.
  EXPECT_EQ(HeaderOf(*answer, kJudgeCheckHeader), "");
}

TEST_F(CliJudgeTest, BadCommandLinesAndTakenPortsListenNowhere) {
  // Holds its port until the test ends, so the PortTaken row cannot bind it.
  LoopbackSocket taken;
  ASSERT_TRUE(taken.Valid());
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // Status 2 stands for a command line that is refused, 1 for a valid one whose port cannot be
  // bound. "::1:8080" without brackets is itself a valid IPv6 address, so it names no port; 65536
  // is one above the highest port.
  const std::vector<Row> rows = {
      {"NoPort", {"judge", "--listen", "127.0.0.1"}, 2},
      {"BareIPv6", {"judge", "--listen", "::1:8080"}, 2},
      {"PortTooLarge", {"judge", "--listen", "127.0.0.1:65536"}, 2},
      {"NoConnections", {"judge", "--max-connections", "0"}, 2},
      {"UnknownOption", {"judge", "--judge", "x"}, 2},
      {"MissingValue", {"judge", "--listen"}, 2},
      {"PortTaken", {"judge", "--listen=127.0.0.1:" + taken.PortText()}, 1},
  };
  for (const Row& row : rows) {
    const CliResult result = RunCli(FDir, row.args);
    EXPECT_EQ(result.status, row.status) << row.name << ": " << result.err;
    EXPECT_EQ(result.err.find("listening"), std::string::npos) << row.name;
  }
  const CliResult help = RunCli(FDir, {"judge", "--help"});
  EXPECT_EQ(help.status, 0);
  ASSERT_FALSE(help.out.empty());
  EXPECT_EQ(help.out.front().rfind("Usage: zentrelix-cli judge", 0), 0u);
}

// Every thread asks for a stack far beyond what the system can give, so
// the judge gets no event loop: it says why and ends with status 1
// instead of being killed by an exception nothing caught.
TEST_F(CliJudgeTest, RefusedThreadsAreReportedWithStatus1) {
#if defined(__SANITIZE_THREAD__)
  // Its shadow memory is laid out for the usual stack limit: with 1 TiB of
  // stack the program dies in the sanitizer before it could be refused.
  GTEST_SKIP() << "the thread sanitizer cannot start under this stack limit";
#endif
  // In KiB: 1 TiB of stack for each thread.
  const std::vector<std::string> argvText = {
      "/bin/sh",          "-c",    "ulimit -s 1073741824 || exit 77; exec \"$0\" \"$@\"",
      ZENTRELIX_CLI_PATH, "judge", "--listen",
      "127.0.0.1:0"};
  const CliResult result =
      RunCommand(FDir, argvText, "/dev/null", nullptr, std::chrono::seconds(60), SIGINT);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("zentrelix-cli: the system refused the server its threads: "),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("listening"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace zentrelix::test
