// Real proxy and web servers for integration tests: dante (SOCKS4/5),
// microsocks (SOCKS5), tinyproxy (HTTP proxy and CONNECT) and nginx (the
// fetched page). Each runs in the foreground as our child, on a free
// loopback port, from a configuration written into its own temporary
// folder, and is stopped by process id when the object goes.
//
// A missing program is an error, never a skip: the constructor throws
// std::runtime_error naming the package to install.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/tempdir.h"

namespace zentrelix::test {

class RealServer {
 public:
  virtual ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  const std::string& Host() const { return FHost; }
  std::uint16_t Port() const { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }
  std::string HostPort() const { return FHost + ":" + std::to_string(FPort); }
  const std::string& Dir() const { return FDir.Path(); }
  // The server's own log (stderr), for failure messages.
  std::string Log() const;
  bool Running() { return FChild.Running(); }
  void Stop() { FChild.Stop(); }

 protected:
  // name: program to run; package: the Debian package that provides it.
  RealServer(const std::string& name, const std::string& package);

  // Picks a free port, lets `prepare` write the configuration for it and
  // return the command line, starts the server and waits (bounded) until
  // the port accepts. Retries with another port when the server cannot
  // bind. Throws with the server's log when it never comes up.
  void Launch(const std::function<std::vector<std::string>(std::uint16_t port)>& prepare);

  const std::string& Program() const { return FProgram; }
  std::string Write(const std::string& name, const std::string& content) const {
    return FDir.Write(name, content);
  }

 private:
  std::string FName;
  std::string FProgram;
  std::string FHost = "127.0.0.1";
  std::uint16_t FPort = 0;
  TempDir FDir;
  ChildProcess FChild;
};

// nginx serving a static page that holds the marker, with keep-alive on.
//   /                 the page, with Content-Length
//   /chunked.txt      the same page, chunked (HTTP/1.1) or until close (1.0)
class NginxServer : public RealServer {
 public:
  explicit NginxServer(const std::string& marker = "ZentrelixMarker-OK");
  std::string Url(const std::string& path = "/") const { return "http://" + HostPort() + path; }
  std::string PageUrl() const { return Url("/"); }
  std::string ChunkedUrl() const { return Url("/chunked.txt"); }
  const std::string& Marker() const { return FMarker; }

 private:
  std::string FMarker;
};

// nginx serving the same marker page over TLS (1.2 and 1.3) with the given
// certificate chain and key (support/testpki.h makes them), with
// keep-alive on; `workers` worker processes.
//   /                 the page, with Content-Length
class NginxTlsServer : public RealServer {
 public:
  NginxTlsServer(const std::string& certFile, const std::string& keyFile,
                 const std::string& marker = "ZentrelixMarker-OK", int workers = 1);
  // "https://127.0.0.1:port/" and the like.
  std::string Url(const std::string& path = "/") const { return "https://" + HostPort() + path; }
  const std::string& Marker() const { return FMarker; }

 private:
  std::string FMarker;
};

// nginx serving proxy lists from its folder html/ (Put writes them there,
// also while it runs), over TLS when given a certificate chain and key:
//   /<name>              the file as it is, with Content-Length
//   /gz/<name>           the same file, gzip-encoded for a client that
//                        accepts it (so chunked, or until close)
//   /redirect/<path>     302 to /<path>, a relative Location
//   /moved/<path>        301 to the absolute address of /<path>
//   /loop/               302 to itself: redirects without end
//   /silent/<path>       passed to 127.0.0.1:silentPort (when not 0),
//                        where no one answers: the fetch waits
class NginxListsServer : public RealServer {
 public:
  explicit NginxListsServer(const std::string& certFile = {}, const std::string& keyFile = {},
                            std::uint16_t silentPort = 0);
  std::string Url(const std::string& path) const;
  // Writes html/<name> and returns its address.
  std::string Put(const std::string& name, const std::string& content) const;

 private:
  bool FSecure;
};

// dante: SOCKS4 and SOCKS5 without authentication, to loopback targets
// only. It does not speak SOCKS4a.
class DanteServer : public RealServer {
 public:
  DanteServer();

 protected:
  // socksMethod: the socksmethod line's value; rule: more lines for the
  // rule that lets clients through.
  DanteServer(const std::string& socksMethod, const std::string& rule);
};

// A PAM service for one test server: /etc/pam.d/zentrelix-test-<pid>-<n>,
// checking a user's password with pam_pwdfile against a password file of
// its own. Both files are removed when the object goes.
class PamPwdfileService {
 public:
  // passwordHash: the password in crypt(3) form.
  PamPwdfileService(const std::string& user, const std::string& passwordHash);
  ~PamPwdfileService();
  PamPwdfileService(const PamPwdfileService&) = delete;
  PamPwdfileService& operator=(const PamPwdfileService&) = delete;
  const std::string& Name() const { return FName; }

 private:
  std::string FName;
  std::string FServicePath;
  std::string FPasswordPath;
};

// dante asking SOCKS5 clients for a user name and password (RFC 1929),
// checked by PAM. Needs root (to write /etc/pam.d) and libpam-pwdfile:
// Unavailable() tells why it cannot run here, or "" when it can.
class DantePamServer : private PamPwdfileService, public DanteServer {
 public:
  DantePamServer(const std::string& user, const std::string& passwordHash);
  static std::string Unavailable();
};

// microsocks: SOCKS5, optionally with user name/password (RFC 1929).
class MicrosocksServer : public RealServer {
 public:
  explicit MicrosocksServer(const std::string& user = {}, const std::string& pass = {});
};

struct TinyproxyOptions {
  std::vector<std::uint16_t> connectPorts;  // ports CONNECT may reach
  std::string user;                         // Basic proxy authorization when not empty
  std::string pass;
  int maxClients = 1000;
};

// tinyproxy: HTTP proxy for absolute-URI requests and CONNECT tunnels.
class TinyproxyServer : public RealServer {
 public:
  explicit TinyproxyServer(const TinyproxyOptions& options);
};

// nginx with the marker page and the proxies in front of it, as the suites
// that fetch through real proxies share them: dante, microsocks and
// tinyproxy (whose CONNECT reaches nginx only). Given a user name, a second
// microsocks and a second tinyproxy ask for it and its password.
struct RealProxiesOptions {
  std::string marker = "ZentrelixMarker-OK";
  std::string user;
  std::string pass;
};

class RealProxies {
 public:
  explicit RealProxies(const RealProxiesOptions& options = {});

  NginxServer web;
  DanteServer dante;
  MicrosocksServer microsocks;
  TinyproxyServer tinyproxy;
  std::unique_ptr<MicrosocksServer> microsocksAuth;  // with a user name only
  std::unique_ptr<TinyproxyServer> tinyproxyAuth;    // with a user name only
};

}  // namespace zentrelix::test
