/*
 * Runs the lab program as a child process, turning LabOptions into its command line and its
 * printed lines into LabEndpoint records. The constructor does not return until the child prints
 * "ready", so the lookups work on a list that no longer changes. Before that, each line must name
 * one endpoint as "role ip:port"; anything else ends the construction with an exception.
 */
#include "support/lab.h"

#include <charconv>
#include <stdexcept>

namespace zentrelix::test {
namespace {

constexpr auto kStartupLimit = std::chrono::seconds(30);

// A count of zero or less leaves the flag out altogether.
void AddCount(std::vector<std::string>& argv, const char* flag, int count) {
  if (count <= 0) return;
  argv.emplace_back(flag);
  argv.push_back(std::to_string(count));
}

bool ParseEndpointLine(const std::string& line, LabEndpoint& ep) {
  std::size_t space = line.find(' ');
  // The last colon is taken because an IPv6 address has colons of its own: "socks5 [::1]:1080"
  // gives the role "socks5", the address "::1" once the brackets are off, and the port 1080.
  std::size_t colon = line.rfind(':');
  if (space == std::string::npos || colon == std::string::npos || colon < space) return false;
  ep.role = line.substr(0, space);
  ep.ip = line.substr(space + 1, colon - space - 1);
  if (ep.ip.size() >= 2 && ep.ip.front() == '[' && ep.ip.back() == ']')
    ep.ip = ep.ip.substr(1, ep.ip.size() - 2);
  unsigned port = 0;
  const char* first = line.data() + colon + 1;
  const char* last = line.data() + line.size();
  auto [p, ec] = std::from_chars(first, last, port);
  // Requiring p == last turns down trailing characters such as "80x". The range check must precede
  // the cast, which would turn 70000 into 4464.
  if (ec != std::errc{} || p != last || port == 0 || port > 65535) return false;
  ep.port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace

std::string LabProgramPath() { return ZENTRELIX_LAB_PATH; }

std::string LabEndpoint::HostPort() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

Lab::Lab(const LabOptions& options) : FOptions(options) {
  std::vector<std::string> argv{LabProgramPath()};
  AddCount(argv, "--site", options.site);
  AddCount(argv, "--socks5", options.socks5);
  AddCount(argv, "--socks5auth", options.socks5auth);
  AddCount(argv, "--socks4", options.socks4);
  AddCount(argv, "--http", options.http);
  AddCount(argv, "--httpauth", options.httpauth);
  AddCount(argv, "--refuse", options.refuse);
  AddCount(argv, "--silent", options.silent);
  AddCount(argv, "--syndrop", options.syndrop);
  AddCount(argv, "--badshake", options.badshake);
  AddCount(argv, "--slow", options.slow);
  AddCount(argv, "--judge", options.judge);
  AddCount(argv, "--httpxff", options.httpxff);
  AddCount(argv, "--httpvia", options.httpvia);
  if (!options.exitIp.empty()) argv.insert(argv.end(), {"--exit-ip", options.exitIp});
  if (options.urgent) argv.emplace_back("--urgent");
  if (options.loops > 0) argv.insert(argv.end(), {"--loops", std::to_string(options.loops)});
  if (!options.bindIps.empty()) {
    std::string list;
    for (const auto& ip : options.bindIps) list += (list.empty() ? "" : ",") + ip;
    argv.insert(argv.end(), {"--bind-ips", list});
  }
  argv.insert(argv.end(),
              {"--max-seconds", std::to_string(options.maxSeconds), "--marker", options.marker,
               "--site-path", options.sitePath, "--auth", options.authUser + ":" + options.authPass,
               "--slow-ms", std::to_string(options.slowMs)});
  ChildOptions childOptions;
  childOptions.stdinPipe = true;  // the lab ends when we do, even on a crash
  childOptions.stdoutPipe = true;
  FChild.Start(argv, childOptions);

  // One deadline covers the whole startup, so many slow lines cannot stretch it.
  auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  std::string line;
  for (;;) {
    // When this throws, ~Lab does not run, but the finished member FChild is still destroyed and
    // stops the child.
    if (!FChild.ReadLine(line, deadline))
      throw std::runtime_error("zentrelix-lab did not report ready (exited or timed out): " +
                               LabProgramPath());
    if (line == "ready") break;
    LabEndpoint ep;
    if (!ParseEndpointLine(line, ep))
      throw std::runtime_error("zentrelix-lab printed an unexpected line: " + line);
    FEndpoints.push_back(std::move(ep));
  }
}

Lab::~Lab() { FChild.Stop(); }

// Returns copies in the order printed, and an empty list when the role is absent, where Endpoint
// would throw.
std::vector<LabEndpoint> Lab::Endpoints(std::string_view role) const {
  std::vector<LabEndpoint> out;
  for (const auto& ep : FEndpoints)
    if (ep.role == role) out.push_back(ep);
  return out;
}

const LabEndpoint& Lab::Endpoint(std::string_view role, std::size_t index) const {
  // The index counts down on matching roles only, since && skips the decrement otherwise. With
  // site, socks5, socks5 and index 1, the first socks5 lowers it to 0 and the second is returned.
  for (const auto& ep : FEndpoints)
    if (ep.role == role && index-- == 0) return ep;
  throw std::out_of_range("the lab has no such endpoint: " + std::string(role));
}

std::string Lab::SiteUrl(std::size_t index, std::string_view path) const {
  const LabEndpoint& site = Endpoint("site", index);
  // The path follows the port directly, so a caller's own path has to begin with "/".
  return "http://" + site.HostPort() + (path.empty() ? FOptions.sitePath : std::string(path));
}

}  // namespace zentrelix::test
