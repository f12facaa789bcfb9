// Client side of the proxy lab for tests and benchmarks: starts the
// zentrelix-lab program with the wanted roles, reads its endpoint map and
// stops it by process id when the object goes.
//
//   zentrelix::test::LabOptions o;
//   o.site = 1; o.socks5 = 2; o.refuse = 1;
//   zentrelix::test::Lab lab(o);            // throws when it cannot start
//   lab.Endpoint("socks5").port;            // first socks5 endpoint
//   lab.SiteUrl();                          // "http://127.0.0.1:P/"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/childprocess.h"

namespace zentrelix::test {

struct LabOptions {
  int site = 1;
  int socks5 = 0;
  int socks5auth = 0;  // SOCKS5 requiring user name/password (authUser/authPass)
  int socks4 = 0;
  int http = 0;
  int httpauth = 0;  // HTTP proxy requiring Basic proxy authorization
  int refuse = 0;
  int silent = 0;
  int syndrop = 0;
  int badshake = 0;
  int slow = 0;
  int judge = 0;    // a page that echoes the request (text form; /json as JSON)
  int httpxff = 0;  // HTTP proxy adding X-Forwarded-For with the client's address
  int httpvia = 0;  // HTTP proxy adding Via
  std::vector<std::string> bindIps{};  // default 127.0.0.1
  // Source address of the proxies' upstream connections; "" lets the
  // system choose (127.0.0.1 for loopback targets).
  std::string exitIp{};
  int maxSeconds = 600;
  std::string marker = "ZentrelixMarker-OK";
  std::string sitePath = "/";
  std::string authUser = "labuser";
  std::string authPass = "labpass";
  int slowMs = 50;
  // The lab scheduled before the checker's threads (root only; a higher
  // priority otherwise): benchmarks of thousands of workers on few cores.
  bool urgent = false;
  // Event loops of the lab, each on a thread of its own; 0 for one per
  // processor it may run on.
  int loops = 0;
};

struct LabEndpoint {
  std::string role;
  std::string ip;  // without brackets
  std::uint16_t port = 0;

  // "ip:port" as a proxy line is written ("[ip]:port" for IPv6).
  std::string HostPort() const;
};

class Lab {
 public:
  explicit Lab(const LabOptions& options);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const LabOptions& Options() const { return FOptions; }
  const std::vector<LabEndpoint>& All() const { return FEndpoints; }
  std::vector<LabEndpoint> Endpoints(std::string_view role) const;
  // The index-th endpoint of the role; throws std::out_of_range if absent.
  const LabEndpoint& Endpoint(std::string_view role, std::size_t index = 0) const;

  // Address of the site's marker page (or another path) on the index-th site.
  std::string SiteUrl(std::size_t index = 0, std::string_view path = {}) const;
  const std::string& Marker() const { return FOptions.marker; }

  bool Running() { return FChild.Running(); }
  void Stop() { FChild.Stop(); }

 private:
  LabOptions FOptions;
  ChildProcess FChild;
  std::vector<LabEndpoint> FEndpoints;
};

// Path of the lab program, from the build.
std::string LabProgramPath();

}  // namespace zentrelix::test
