#include "cli/servecmd.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli/cliopts.h"
#include "cli/judgecmd.h"
#include "common/numbers.h"
#include "engine/run/processlimits.h"
#include "net/socket/sockapi.h"

namespace {

TGatewayListen ReadListen(std::string_view option, const std::string& value) {
  TGatewayListen listen;
  if (!SplitListenAddress(value, listen.IP, listen.Port))
    throw UsageError(std::string(option) + ": '" + value +
                     "' is no ADDR:PORT ([ADDR]:PORT for IPv6)");
  return listen;
}

std::string ListenText(const std::string& ip, std::int32_t port) {
  const bool ip6 = ip.find(':') != std::string::npos;
  return (ip6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// The pool files read again; false (the old pool kept) when they give no
// upstream.
bool LoadInto(TGateway& gateway, const std::vector<std::string>& files) {
  TPoolRead read = LoadPool(files);
  for (const std::string& problem : read.Problems)
    std::fprintf(stderr, "zentrelix-cli: %s\n", problem.c_str());
  if (read.Upstreams.empty()) return false;
  const std::size_t count = read.Upstreams.size();
  gateway.SetPool(std::move(read.Upstreams));
  std::fprintf(stderr, "pool: %zu upstream%s\n", count, count == 1 ? "" : "s");
  return true;
}

}  // namespace

bool IsLoopbackAddress(std::string_view ip) {
  if (ip == "localhost") return true;
  const std::string text(ip);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  static constexpr std::array<unsigned char, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (bytes == kLoop) return true;
  return std::memcmp(bytes.data(), kMapped.data(), kMapped.size()) == 0 && bytes[12] == 127;
}

ServeCommandOptions ParseServeCommandLine(const std::vector<std::string>& args) {
  ServeCommandOptions options;
  TGatewayOptions& gateway = options.Gateway;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "-h" || args[i] == "--help") {
      options.Help = true;
    } else if (TakeValue(args, i, "--http", value)) {
      gateway.Http = ReadListen("--http", value);
    } else if (TakeValue(args, i, "--socks", value)) {
      gateway.Socks = ReadListen("--socks", value);
    } else if (TakeValue(args, i, "--auth", value)) {
      const std::size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0) throw UsageError("--auth takes USER:PASS");
      gateway.AuthUser = value.substr(0, colon);
      gateway.AuthPassword = value.substr(colon + 1);
      // RFC 1929 carries each in one length byte.
      if (gateway.AuthUser.size() > 255 || gateway.AuthPassword.size() > 255)
        throw UsageError("--auth: the user and the password are 255 bytes at most");
    } else if (TakeValue(args, i, "--retries", value)) {
      const auto count = ReadDigits(value, kGatewayMaxRetries);
      if (!count)
        throw UsageError("--retries takes a number from 0 to " +
                         std::to_string(kGatewayMaxRetries));
      gateway.Retries = static_cast<int>(*count);
    } else if (TakeValue(args, i, "--rotate", value)) {
      if (!MakeSelector(value)) throw UsageError("--rotate takes round-robin or random");
      gateway.Rotate = value;
    } else if (args[i] == "--") {
      for (++i; i < args.size(); ++i) options.Pool.push_back(args[i]);
    } else if (args[i].size() > 1 && args[i].front() == '-') {
      throw UsageError("serve: unknown option '" + args[i] + "'");
    } else {
      options.Pool.push_back(args[i]);
    }
  }
  if (options.Help) return options;
  if (options.Pool.empty())
    throw UsageError("serve: no pool file (http.txt, socks4.txt, socks5.txt, results.json)");
  if (!gateway.Http && !gateway.Socks) {
    gateway.Http = TGatewayListen{"127.0.0.1", "8118"};
    gateway.Socks = TGatewayListen{"127.0.0.1", "1080"};
  }
  if (gateway.AuthUser.empty()) {
    for (const auto& front : {gateway.Http, gateway.Socks}) {
      if (front && !IsLoopbackAddress(front->IP))
        throw UsageError("serve: a front on " + front->IP +
                         " serves whoever reaches it: give --auth USER:PASS");
    }
  }
  return options;
}

void HideServeSecrets(int argc, char** argv) {
  constexpr std::string_view kAuth = "--auth";
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;
    char* value = nullptr;
    if (arg == kAuth && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.size() > kAuth.size() && arg.substr(0, kAuth.size()) == kAuth &&
               arg[kAuth.size()] == '=') {
      value = argv[i] + kAuth.size() + 1;
    }
    if (value == nullptr) continue;
    char* const colon = std::strchr(value, ':');
    if (colon == nullptr) continue;
    for (char* c = colon + 1; *c != '\0'; ++c) *c = '*';
  }
}

std::string ServeUsage() {
  return "Usage: zentrelix-cli serve [OPTION]... POOL...\n"
         "Forwards each client through a good proxy of the pool: a local HTTP proxy\n"
         "and a SOCKS5 proxy in front of the proxies the checker found.\n"
         "POOL: result files http.txt, socks4.txt, socks5.txt (the name gives the kind)\n"
         "or results.json.\n"
         "\n"
         "  --http ADDR:PORT       HTTP proxy front (CONNECT and absolute-form requests)\n"
         "  --socks ADDR:PORT      SOCKS5 front (CONNECT)\n"
         "                         with neither: --http 127.0.0.1:8118 --socks 127.0.0.1:1080\n"
         "  --auth USER:PASS       clients must give these (Basic on HTTP, RFC 1929 on\n"
         "                         SOCKS5); required for a front beyond loopback\n"
         "  --retries N            other upstreams tried when one fails before the client\n"
         "                         got a byte (default " +
         std::to_string(kGatewayDefaultRetries) +
         ")\n"
         "  --rotate RULE          round-robin (default) or random\n"
         "  -h, --help             show this help\n"
         "\n"
         "SIGHUP reads the pool files again; SIGTERM and SIGINT end the gateway.\n";
}

int RunServeCommand(const std::vector<std::string>& args) {
  ServeCommandOptions options;
  try {
    options = ParseServeCommandLine(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "zentrelix-cli: %s\n", e.what());
    std::fputs("Try 'zentrelix-cli serve --help'.\n", stderr);
    return 2;
  }
  if (options.Help) {
    std::fputs(ServeUsage().c_str(), stdout);
    return 0;
  }

  // The signals are taken by sigwait below: blocked before any worker
  // starts, so that each thread inherits the mask and none is interrupted.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client gone mid-write must not end the program.
  std::signal(SIGPIPE, SIG_IGN);

  RaiseOpenFileLimit();
  TSocketLibraryScope sockets;
  TGateway gateway(options.Gateway);
  if (!LoadInto(gateway, options.Pool)) {
    std::fputs("zentrelix-cli: no upstream in the pool\n", stderr);
    return 1;
  }
  if (!gateway.Start()) {
    std::fprintf(stderr, "zentrelix-cli: %s\n", gateway.ErrorText().c_str());
    return 1;
  }
  if (gateway.HttpPort() != 0)
    std::fprintf(stderr, "http front listening on %s\n",
                 ListenText(gateway.HttpIP(), gateway.HttpPort()).c_str());
  if (gateway.SocksPort() != 0)
    std::fprintf(stderr, "socks5 front listening on %s\n",
                 ListenText(gateway.SocksIP(), gateway.SocksPort()).c_str());
  std::fflush(stderr);

  while (true) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal != SIGHUP) break;
    if (!LoadInto(gateway, options.Pool))
      std::fputs("zentrelix-cli: the pool files give no upstream; the pool stays as it was\n",
                 stderr);
    std::fflush(stderr);
  }
  gateway.Stop();
  return 0;
}
