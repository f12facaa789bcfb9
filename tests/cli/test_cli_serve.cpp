// "zentrelix-cli serve": its command line, and the gateway as an operator
// runs it over a result file, fetched through by curl, its pool read again
// on SIGHUP and its end on SIGTERM.
#include <signal.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/cliopts.h"
#include "cli/servecmd.h"
#include "common/numbers.h"
#include "support/childprocess.h"
#include "support/commandoutput.h"
#include "support/realservers.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace zentrelix::test {
namespace {

TEST(ServeCommandLine, WithNeitherFrontBothListenOnLoopback) {
  const ServeCommandOptions options = ParseServeCommandLine({"socks5.txt"});
  ASSERT_TRUE(options.Gateway.Http && options.Gateway.Socks);
  EXPECT_EQ(options.Gateway.Http->IP, "127.0.0.1");
  EXPECT_EQ(options.Gateway.Http->Port, "8118");
  EXPECT_EQ(options.Gateway.Socks->IP, "127.0.0.1");
  EXPECT_EQ(options.Gateway.Socks->Port, "1080");
  EXPECT_EQ(options.Gateway.Retries, 2);
  EXPECT_EQ(options.Gateway.Rotate, "round-robin");
  EXPECT_EQ(options.Pool, std::vector<std::string>{"socks5.txt"});
}

TEST(ServeCommandLine, OneFrontGivenIsTheOnlyOne) {
  const ServeCommandOptions options = ParseServeCommandLine(
      {"--socks=[::1]:1081", "--retries", "0", "--rotate", "random", "http.txt", "socks4.txt"});
  EXPECT_FALSE(options.Gateway.Http);
  ASSERT_TRUE(options.Gateway.Socks);
  EXPECT_EQ(options.Gateway.Socks->IP, "::1");
  EXPECT_EQ(options.Gateway.Retries, 0);
  EXPECT_EQ(options.Gateway.Rotate, "random");
  EXPECT_EQ(options.Pool.size(), 2u);
}

TEST(ServeCommandLine, AFrontBeyondLoopbackNeedsAuth) {
  EXPECT_THROW(ParseServeCommandLine({"--http", "0.0.0.0:8118", "http.txt"}), UsageError);
  EXPECT_THROW(ParseServeCommandLine({"--socks", "[::]:1080", "http.txt"}), UsageError);
  EXPECT_THROW(ParseServeCommandLine({"--socks", "proxy.example:1080", "http.txt"}), UsageError);
  const ServeCommandOptions options =
      ParseServeCommandLine({"--http", "0.0.0.0:8118", "--auth", "amy:pa:55", "http.txt"});
  EXPECT_EQ(options.Gateway.AuthUser, "amy");
  EXPECT_EQ(options.Gateway.AuthPassword, "pa:55");
}

TEST(ServeCommandLine, BadValuesAreRefused) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--retries", "x", "a.txt"},
      {"--retries", "17", "a.txt"},
      {"--rotate", "fastest", "a.txt"},
      {"--auth", "nopass", "a.txt"},
      {"--auth", ":pw", "a.txt"},
      {"--http", "8118", "a.txt"},
      {"--socks"},
      {"--sticky", "a.txt"},
  };
  for (const auto& args : bad) EXPECT_THROW(ParseServeCommandLine(args), UsageError);
}

TEST(ServeCommandLine, LoopbackAddresses) {
  for (const char* ip : {"127.0.0.1", "127.8.9.1", "::1", "::ffff:127.0.0.1", "localhost"})
    EXPECT_TRUE(IsLoopbackAddress(ip)) << ip;
  for (const char* ip : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "::2", "example.org", ""})
    EXPECT_FALSE(IsLoopbackAddress(ip)) << ip;
}

TEST(ServeCommandLine, TheAuthPasswordIsHiddenFromTheArgumentList) {
  std::vector<std::string> text = {"zentrelix-cli", "serve", "--auth", "amy:pa:55", "--auth=bo:x",
                                   "--http",        "a:1",   "--",     "--auth",    "c:d"};
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  HideServeSecrets(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(text[3], "amy:*****");
  EXPECT_EQ(text[4], "--auth=bo:*");
  EXPECT_EQ(text[6], "a:1");
  EXPECT_EQ(text[9], "c:d");
}

std::optional<std::string> Curl(const std::string& args) {
  static const std::string curl = FindProgram("curl");
  const std::string command = curl + " -sS --max-time 20 " + args + " 2>/dev/null";
  return CommandOutput(command);
}

// The port the gateway printed for a front ("socks5 front listening on
// 127.0.0.1:PORT"), 0 while it has not.
int FrontPort(const TempDir& dir, const std::string& front) {
  const std::string err = dir.Read("stderr");
  const std::size_t line = err.find(front + " front listening on ");
  if (line == std::string::npos) return 0;
  const std::size_t eol = err.find('\n', line);
  if (eol == std::string::npos) return 0;
  const std::size_t colon = err.rfind(':', eol);
  return static_cast<int>(ReadDigits(err.substr(colon + 1, eol - colon - 1), 65535).value_or(0));
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST(ServeCommand, ServesThePoolReadsItAgainOnHangupAndEndsOnTerm) {
  NginxServer web;
  MicrosocksServer first;
  MicrosocksServer second;
  TempDir dir;
  const std::string pool = dir.Write("socks5.txt", first.HostPort() + "\n");
  dir.Write("stderr", "");
  ChildProcess gateway;
  ChildOptions childOptions;
  childOptions.stderrFile = dir.File("stderr");
  gateway.Start({ZENTRELIX_CLI_PATH, "serve", "--socks", "127.0.0.1:0", "--http", "127.0.0.1:0",
                 "--retries", "0", "--auth", "amy:pa55", pool},
                childOptions);
  ASSERT_TRUE(WaitUntil([&] { return FrontPort(dir, "socks5") != 0 && FrontPort(dir, "http"); },
                        std::chrono::seconds(30)))
      << dir.Read("stderr");
  // Another local user reads the argument list: the password is not there.
  const std::string cmdline = ReadFile("/proc/" + std::to_string(gateway.Pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("pa55"), std::string::npos);
  EXPECT_NE(cmdline.find("amy:****"), std::string::npos);
  const std::string socks =
      "socks5h://amy:pa55@127.0.0.1:" + std::to_string(FrontPort(dir, "socks5"));
  const std::string http = "http://amy:pa55@127.0.0.1:" + std::to_string(FrontPort(dir, "http"));
  for (const std::string& proxy : {socks, http}) {
    const auto body = Curl("-x " + proxy + " " + web.PageUrl());
    ASSERT_TRUE(body.has_value()) << proxy;
    EXPECT_NE(body->find(web.Marker()), std::string::npos);
  }

  // With no retry left, a request through the stopped upstream fails: it
  // is the reloaded pool that serves the next one.
  first.Stop();
  EXPECT_FALSE(Curl("-x " + socks + " " + web.PageUrl()));
  dir.Write("socks5.txt", second.HostPort() + "\n");
  ::kill(gateway.Pid(), SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return Count(dir.Read("stderr"), "pool: 1 upstream") == 2; },
                        std::chrono::seconds(30)))
      << dir.Read("stderr");
  const auto body = Curl("-x " + socks + " " + web.PageUrl());
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find(web.Marker()), std::string::npos);

  ::kill(gateway.Pid(), SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return !gateway.Running(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(gateway.ExitStatus()) && WEXITSTATUS(gateway.ExitStatus()) == 0)
      << gateway.ExitStatus();
}

}  // namespace
}  // namespace zentrelix::test
