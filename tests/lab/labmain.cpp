// zentrelix-lab: loopback fixture servers for the checker's tests and
// benchmarks. Prints one "role ip:port" line per endpoint, then "ready".
// Ends at --max-seconds, on SIGTERM/SIGINT, or when its stdin closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lab/labserver.h"

namespace zentrelix::lab {
namespace {

constexpr int kMaxEndpointsPerRole = 5000;
constexpr int kSyndropMaxFillers = 16;
constexpr int kSyndropProbeMs = 150;
constexpr int kMaxLoops = 256;
// The threads of the loops after the first, as the system lists them.
constexpr const char* kLoopThreadName = "lab-loop";

struct Options {
  std::vector<std::pair<Role, int>> counts;
  std::vector<std::string> bindIps{"127.0.0.1"};
  int maxSeconds = 600;
  bool watchStdin = true;
  // Scheduled before the checker's threads: for benchmarks of thousands of
  // workers on a few cores.
  bool urgent = false;
  // Event loops, each on a thread of its own with its own listener on every
  // accepting endpoint (the system spreads the connections over them); 0
  // for one per processor the lab may run on. One loop is outrun by a
  // checker on many processors, and a benchmark would measure the lab.
  int loops = 0;
  LabSettings settings;
};

struct Endpoint {
  Role role;
  std::string ip;
  std::uint16_t port = 0;
  int fd = -1;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(
      stderr,
      "zentrelix-lab: %s\n"
      "usage: zentrelix-lab [--site N] [--socks5 N] [--socks5auth N] [--socks4 N] [--http N]\n"
      "         [--httpauth N] [--refuse N] [--silent N] [--syndrop N] [--badshake N] [--slow N]\n"
      "         [--judge N] [--httpxff N] [--httpvia N] [--exit-ip IP]\n"
      "         [--bind-ips IP,IP...] [--max-seconds N] [--marker TEXT] [--site-path PATH]\n"
      "         [--auth USER:PASS] [--slow-ms N] [--no-stdin] [--urgent] [--loops N]\n",
      why);
  std::exit(2);
}

int ParseCount(const char* text, int max) {
  int value = 0;
  std::string_view s(text);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || p != s.data() + s.size() || value < 0 || value > max)
    Usage("bad number");
  return value;
}

Options ParseOptions(int argc, char** argv) {
  static const std::map<std::string, Role> kRoles = {
      {"--site", Role::Site},
      {"--socks5", Role::Socks5},
      {"--socks5auth", Role::Socks5Auth},
      {"--socks4", Role::Socks4},
      {"--http", Role::Http},
      {"--httpauth", Role::HttpAuth},
      {"--refuse", Role::Refuse},
      {"--silent", Role::Silent},
      {"--syndrop", Role::Syndrop},
      {"--badshake", Role::Badshake},
      {"--slow", Role::Slow},
      {"--judge", Role::Judge},
      {"--httpxff", Role::HttpXff},
      {"--httpvia", Role::HttpVia},
  };
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--no-stdin") {
      o.watchStdin = false;
      continue;
    }
    if (arg == "--urgent") {
      o.urgent = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") Usage("help");
    if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
    const char* value = argv[++i];
    if (auto it = kRoles.find(arg); it != kRoles.end()) {
      o.counts.emplace_back(it->second, ParseCount(value, kMaxEndpointsPerRole));
    } else if (arg == "--bind-ips") {
      o.bindIps.clear();
      std::string_view list(value);
      while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string ip(list.substr(0, comma));
        if (!ip.empty()) o.bindIps.push_back(ip);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      }
      if (o.bindIps.empty()) Usage("empty --bind-ips");
    } else if (arg == "--max-seconds") {
      o.maxSeconds = ParseCount(value, 7 * 24 * 3600);
    } else if (arg == "--marker") {
      o.settings.marker = value;
    } else if (arg == "--site-path") {
      o.settings.sitePath = value;
      if (o.settings.sitePath.empty() || o.settings.sitePath[0] != '/')
        Usage("--site-path must start with /");
    } else if (arg == "--auth") {
      std::string_view v(value);
      std::size_t colon = v.find(':');
      if (colon == std::string_view::npos) Usage("--auth wants USER:PASS");
      o.settings.authUser = std::string(v.substr(0, colon));
      o.settings.authPass = std::string(v.substr(colon + 1));
    } else if (arg == "--loops") {
      o.loops = ParseCount(value, kMaxLoops);
    } else if (arg == "--slow-ms") {
      o.settings.slowMs = ParseCount(value, 60'000);
    } else if (arg == "--exit-ip") {
      o.settings.exitIp = value;
      in6_addr ip6{};
      in_addr ip4{};
      if (inet_pton(AF_INET, value, &ip4) != 1 && inet_pton(AF_INET6, value, &ip6) != 1)
        Usage("--exit-ip wants an IP address");
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  return o;
}

void RaiseFdLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Binds ip:port (port 0: one the system chooses); returns the socket, with
// the port in `port`. With `shared`, other sockets may bind the same port
// and share its connections.
int BindAny(const std::string& ip, std::uint16_t& port, int extraFlags = 0, bool shared = false) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) ==
             1) {
    ss.ss_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("not an IP address: " + ip);
  }
  if (ss.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | extraFlags, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int yes = 1;
  if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("SO_REUSEPORT: ") + std::strerror(err));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error("bind " + ip + ": " + std::strerror(err));
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// A listener whose accept queue is full drops further SYNs: the client's
// connect neither succeeds nor fails until its own timeout. With backlog 0
// Linux still queues one connection, so the lab connects to itself until a
// probe stays pending, and keeps those fillers open, never accepting them.
// All syndrop endpoints are filled in parallel rounds.
void FillSyndrops(std::vector<Endpoint*>& drops, LabServer& server) {
  struct Pending {
    Endpoint* ep;
    int probe = -1;
    int fillers = 0;
    bool done = false;
  };
  std::vector<Pending> pending;
  for (Endpoint* ep : drops) pending.push_back({ep});
  for (int round = 0; round <= kSyndropMaxFillers; ++round) {
    std::vector<pollfd> pfds;
    std::vector<Pending*> owners;
    for (auto& p : pending) {
      if (p.done) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      getsockname(p.ep->fd, reinterpret_cast<sockaddr*>(&ss), &len);
      p.probe = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (p.probe < 0) throw std::runtime_error("syndrop probe socket failed");
      if (::connect(p.probe, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS)
        throw std::runtime_error(std::string("syndrop probe connect: ") + std::strerror(errno));
      pfds.push_back({p.probe, POLLOUT, 0});
      owners.push_back(&p);
    }
    if (pfds.empty()) return;
    // Loopback handshakes finish in microseconds; a probe still pending
    // after the wait has had its SYN dropped.
    std::vector<bool> answered(pfds.size(), false);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyndropProbeMs);
    for (int spins = 0; spins < 1000; ++spins) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int n = ::poll(pfds.data(), pfds.size(), static_cast<int>(left.count()));
      if (n <= 0) break;
      for (std::size_t i = 0; i < pfds.size(); ++i) {
        if (pfds[i].fd >= 0 && pfds[i].revents) {
          answered[i] = true;
          pfds[i].fd = -1;  // poll skips it from now on
        }
      }
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
      Pending& p = *owners[i];
      if (answered[i]) {
        if (++p.fillers > kSyndropMaxFillers)
          throw std::runtime_error("syndrop: accept queue never filled on port " +
                                   std::to_string(p.ep->port));
        server.Hold(p.probe);
      } else {
        // The probe's SYN is being dropped: the queue is full. Drop the probe.
        ::close(p.probe);
        p.done = true;
      }
      p.probe = -1;
    }
  }
  for (auto& p : pending)
    if (!p.done)
      throw std::runtime_error("syndrop: accept queue never filled on port " +
                               std::to_string(p.ep->port));
}

// The processors this process may run on.
int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

int Main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  RaiseFdLimit();
  // The proxies and sites this program plays stand for machines of their
  // own. Beside thousands of checker threads on a few cores a fair share
  // per thread starves it (good proxies then miss the timeout), and a
  // benchmark would measure the lab. With --urgent it runs before them
  // whenever it has work, as only root may ask (it waits in epoll
  // otherwise, and the system's limit on such scheduling keeps the machine
  // usable); without root it asks for a higher priority, granted or not.
  if (options.urgent) {
    const sched_param realtime{1};
    if (::sched_setscheduler(0, SCHED_RR, &realtime) != 0) ::setpriority(PRIO_PROCESS, 0, -10);
  }

  const int loops = options.loops > 0 ? options.loops : std::min(UsableProcessors(), kMaxLoops);
  LabServer server(options.settings);
  // The loops after the first: theirs are only listeners of their own.
  std::vector<std::unique_ptr<LabServer>> others;
  for (int i = 1; i < loops; ++i) others.push_back(std::make_unique<LabServer>(options.settings));
  std::vector<Endpoint> endpoints;
  std::size_t ipIndex = 0;
  for (auto [role, count] : options.counts) {
    for (int i = 0; i < count; ++i) {
      Endpoint ep{role, options.bindIps[ipIndex++ % options.bindIps.size()]};
      const bool accepting = role != Role::Refuse && role != Role::Syndrop;
      ep.fd = BindAny(ep.ip, ep.port, accepting ? SOCK_NONBLOCK : 0, accepting && loops > 1);
      if (role == Role::Refuse) {
        // Bound but not listening: the port stays ours and every SYN to it
        // is answered with a reset.
        server.Hold(ep.fd);
      } else if (role == Role::Syndrop) {
        if (::listen(ep.fd, 0) != 0) throw std::runtime_error("listen failed");
        server.Hold(ep.fd);
      } else {
        if (::listen(ep.fd, 4096) != 0) throw std::runtime_error("listen failed");
        server.AddListener(ep.fd, role);
        for (auto& other : others) {
          std::uint16_t port = ep.port;
          const int fd = BindAny(ep.ip, port, SOCK_NONBLOCK, true);
          if (::listen(fd, 4096) != 0) {
            ::close(fd);
            throw std::runtime_error("listen failed");
          }
          other->AddListener(fd, role);
        }
      }
      endpoints.push_back(ep);
    }
  }
  std::vector<Endpoint*> drops;
  for (auto& ep : endpoints)
    if (ep.role == Role::Syndrop) drops.push_back(&ep);
  FillSyndrops(drops, server);

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int signalFd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (options.watchStdin) server.WatchStdin();

  // Running before "ready", so that whoever started the lab meets every
  // loop. The other loops stop when the first does, however it ends: the
  // write end of this pipe closes, and its read end, their stop signal,
  // turns readable for all.
  struct OtherLoops {
    int stop[2] = {-1, -1};
    std::vector<std::thread> threads;
    ~OtherLoops() {
      if (stop[1] >= 0) ::close(stop[1]);
      for (std::thread& thread : threads) thread.join();
      if (stop[0] >= 0) ::close(stop[0]);
    }
  } loopsAfterTheFirst;
  if (!others.empty() && ::pipe2(loopsAfterTheFirst.stop, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.maxSeconds);
  for (auto& other : others) {
    loopsAfterTheFirst.threads.emplace_back(
        [&other, deadline, fd = loopsAfterTheFirst.stop[0]] { other->Run(deadline, fd); });
    // Named, so that a look at the process tells the loops from other threads.
    ::pthread_setname_np(loopsAfterTheFirst.threads.back().native_handle(), kLoopThreadName);
  }
  for (const auto& ep : endpoints) {
    bool v6 = ep.ip.find(':') != std::string::npos;
    std::printf("%s %s%s%s:%u\n", std::string(RoleName(ep.role)).c_str(), v6 ? "[" : "",
                ep.ip.c_str(), v6 ? "]" : "", ep.port);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  server.Run(deadline, signalFd);
  if (signalFd >= 0) ::close(signalFd);
  return 0;
}

}  // namespace
}  // namespace zentrelix::lab

int main(int argc, char** argv) {
  try {
    return zentrelix::lab::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentrelix-lab: %s\n", e.what());
    return 1;
  }
}
