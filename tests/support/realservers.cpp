/*
 * Runs installed servers on loopback ports for the tests, each with a configuration written into
 * its own folder. Every server's constructor hands Launch a function that takes a port, writes the
 * files for it and returns the command line; Launch starts the child and returns once the port
 * answers. Since a picked port is free again before the server binds it, Launch repeats the whole
 * sequence with a new port on failure. The programs must stay in the foreground, because their
 * process is what is watched and stopped. A constructor that returns therefore leaves a server
 * ready for use.
 */
#include "support/realservers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"

namespace zentrelix::test {
namespace {

// A server that hangs without ever answering uses up every attempt: 5 times 15 s, so 75 s and the
// stops between them before Launch throws.
constexpr int kLaunchAttempts = 5;
constexpr int kStartupWaitMs = 15'000;

std::string PageWithMarker(const std::string& marker) {
  return "<html><head><title>Zentrelix test page</title></head>\n<body><p>" + marker +
         "</p></body></html>\n";
}

}  // namespace

RealServer::RealServer(const std::string& name, const std::string& package)
    : FName(name), FProgram(FindProgram(name)), FDir("zentrelix-" + name) {
  // Checked before a port is picked or a file written, so a missing program is reported by its
  // package name instead of as a failed start.
  if (FProgram.empty())
    throw std::runtime_error(name + " is not installed (Debian package " + package +
                             "; scripts/install-deps.sh installs it)");
}

// A destructor's body runs before the members are destroyed, so the server has been stopped before
// FDir goes.
RealServer::~RealServer() { FChild.Stop(); }

std::string RealServer::Log() const {
  // The child's stderr is appended to this file, so after several attempts the text holds the
  // output of all of them, oldest first.
  std::ifstream in(Dir() + "/server.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void RealServer::Launch(
    const std::function<std::vector<std::string>(std::uint16_t port)>& prepare) {
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    std::uint16_t port = PickFreePort();
    // Called anew in each attempt, because the port is part of the configuration: prepare must
    // overwrite its files and be fit to run more than once.
    std::vector<std::string> argv = prepare(port);
    ChildOptions options;
    options.stderrFile = Dir() + "/server.log";
    options.workDir = Dir();
    options.ownGroup = true;  // servers that fork are stopped as a whole
    FChild.Start(argv, options);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartupWaitMs);
    // Asking Running() here ends the wait as soon as the child exits, for example when its bind
    // failed, instead of using up the full 15 s.
    while (std::chrono::steady_clock::now() < deadline && FChild.Running()) {
      Fd probe;
      if (ConnectTcp(FHost, port, 500, probe) == ConnectResult::Connected) {
        // The port answers; make sure it is ours and not a stranger that
        // took it in the meantime.
        probe = Fd();
        // The pause gives a child that lost the port to another process time to notice and exit.
        // The probe is closed first, so it does not occupy a connection of the server meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (FChild.Running()) {
          FPort = port;
          return;
        }
        // Another process answered on this port, so more probing would prove nothing; the loop is
        // left for the next attempt.
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FChild.Stop();  // it exited (port taken) or never came up: next port
  }
  throw std::runtime_error(FName + " did not start on loopback; its log:\n" + Log());
}

namespace {

// The frame both nginx sites share: their own folder for everything nginx
// writes, no access log, long keep-alive; `server` is the server block's body.
std::string NginxConf(const std::string& dir, int workers, int connections,
                      const std::string& server) {
  // `server` is pasted in before the root line, so it must consist of whole lines ending in a line
  // break. Started as root, nginx would hand its workers to an unprivileged user who may not be
  // able to read the test's folder; the user line prevents that and is left out otherwise. The
  // descriptor limit is twice the connections, 8192 for 4096, as a connection can need a second
  // descriptor for a file or an upstream.
  return "worker_processes " + std::to_string(workers) + ";\n" + "pid " + dir + "/nginx.pid;\n" +
         "error_log stderr warn;\n" + std::string(geteuid() == 0 ? "user root;\n" : "") +
         "worker_rlimit_nofile " + std::to_string(connections * 2) + ";\n" +
         "events { worker_connections " + std::to_string(connections) + "; }\n" + "http {\n" +
         "  access_log off;\n" + "  client_body_temp_path " + dir + "/tmp/body;\n" +
         "  proxy_temp_path " + dir + "/tmp/proxy;\n" + "  fastcgi_temp_path " + dir +
         "/tmp/fastcgi;\n" + "  uwsgi_temp_path " + dir + "/tmp/uwsgi;\n" + "  scgi_temp_path " +
         dir + "/tmp/scgi;\n" + "  keepalive_timeout 60;\n" + "  keepalive_requests 100000;\n" +
         "  server {\n" + server + "    root " + dir + "/html;\n" + "  }\n" + "}\n";
}

}  // namespace

NginxServer::NginxServer(const std::string& marker)
    : RealServer("nginx", "nginx-light"), FMarker(marker) {
  // The captures by reference hold because Launch calls the function only before it returns, while
  // the constructor's arguments still live.
  Launch([&](std::uint16_t port) {
    const std::string& dir = Dir();
    Write("html/index.html", PageWithMarker(marker));
    Write("html/chunked.txt", PageWithMarker(marker));
    // nginx creates tmp/body and its siblings itself, but not the folder above them, and would
    // fail to start without it.
    std::filesystem::create_directories(dir + "/tmp");
    // sub_filter rewrites the body on the fly, so nginx no longer knows
    // its length: HTTP/1.1 clients get it chunked, HTTP/1.0 clients until
    // the connection closes. The replacement is the identity.
    const std::string server = "    listen 127.0.0.1:" + std::to_string(port) + ";\n" +
                               "    location = /chunked.txt {\n" +
                               "      default_type text/plain;\n" + "      sub_filter_types *;\n" +
                               "      sub_filter_once off;\n" + "      sub_filter '" + marker +
                               "' '" + marker + "';\n" + "    }\n";
    const std::string confPath = Write("nginx.conf", NginxConf(dir, 1, 4096, server));
    // "daemon off;" keeps the master process as our direct child; otherwise the started process
    // would exit at once and Running() would report a failed start. "-e stderr" sends messages
    // from before the configuration is read to the same log.
    return std::vector<std::string>{Program(), "-p",     dir,  "-c",         confPath,
                                    "-e",      "stderr", "-g", "daemon off;"};
  });
}

NginxTlsServer::NginxTlsServer(const std::string& certFile, const std::string& keyFile,
                               const std::string& marker, int workers)
    : RealServer("nginx", "nginx-light"), FMarker(marker) {
  Launch([&](std::uint16_t port) {
    const std::string& dir = Dir();
    Write("html/index.html", PageWithMarker(marker));
    std::filesystem::create_directories(dir + "/tmp");
    // nginx looks up a relative certificate or key path from the folder of its configuration file,
    // not from the test's working directory, so callers do best with absolute paths.
    const std::string server = "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" +
                               "    ssl_certificate " + certFile + ";\n" +
                               "    ssl_certificate_key " + keyFile + ";\n" +
                               "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    const std::string confPath = Write("nginx.conf", NginxConf(dir, workers, 8192, server));
    return std::vector<std::string>{Program(), "-p",     dir,  "-c",         confPath,
                                    "-e",      "stderr", "-g", "daemon off;"};
  });
}

NginxListsServer::NginxListsServer(const std::string& certFile, const std::string& keyFile,
                                   std::uint16_t silentPort)
    : RealServer("nginx", "nginx-light"), FSecure(!certFile.empty()) {
  Launch([&](std::uint16_t port) {
    const std::string& dir = Dir();
    // No page is written here, so the root folder has to be made by hand; Put fills it later.
    std::filesystem::create_directories(dir + "/html");
    std::filesystem::create_directories(dir + "/tmp");
    // The address the server is reached by, needed because /moved/ answers with a full URL.
    const std::string self =
        (FSecure ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
    std::string server = "    listen 127.0.0.1:" + std::to_string(port) + (FSecure ? " ssl" : "") +
                         ";\n" + "    default_type text/plain;\n";
    if (FSecure) {
      server += "    ssl_certificate " + certFile + ";\n" + "    ssl_certificate_key " + keyFile +
                ";\n" + "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    }
    // With a file a.txt, /gz/a.txt sends it compressed, /redirect/a.txt answers 302 and
    // /moved/a.txt 301, both leading to /a.txt, and /loop/ leads back to itself. The `break` in
    // /gz/ matters: it keeps the rewritten request inside this location, where gzip is on, while a
    // new location search for /a.txt would lose that setting. The minimum length of 0 lets short
    // lists be compressed too.
    server +=
        "    location /gz/ {\n"
        "      rewrite ^/gz/(.*)$ /$1 break;\n"
        "      gzip on;\n"
        "      gzip_types *;\n"
        "      gzip_min_length 0;\n"
        "    }\n"
        "    location /redirect/ { rewrite ^/redirect/(.*)$ /$1 redirect; }\n"
        "    location /moved/ { rewrite ^/moved/(.*)$ " +
        self +
        "/$1 permanent; }\n"
        "    location = /loop/ { return 302 /loop/; }\n";
    // Port 0 means no silent upstream, and the location is left out. With one, nginx waits up to
    // 120 s for its answer, so a client's shorter timeout ends first.
    if (silentPort != 0) {
      server += "    location /silent/ {\n      proxy_pass http://127.0.0.1:" +
                std::to_string(silentPort) + ";\n      proxy_read_timeout 120s;\n    }\n";
    }
    const std::string confPath = Write("nginx.conf", NginxConf(dir, 1, 1024, server));
    return std::vector<std::string>{Program(), "-p",     dir,  "-c",         confPath,
                                    "-e",      "stderr", "-g", "daemon off;"};
  });
}

std::string NginxListsServer::Url(const std::string& path) const {
  return (FSecure ? "https://" : "http://") + HostPort() + path;
}

std::string NginxListsServer::Put(const std::string& name, const std::string& content) const {
  // nginx reads the file at request time, so lists can be added or replaced while it runs, without
  // a restart. The name carries no leading slash: "a.txt" becomes html/a.txt and the path /a.txt.
  Write("html/" + name, content);
  return Url("/" + name);
}

// No login and no extra line in the pass rule.
DanteServer::DanteServer() : DanteServer("none", "") {}

DanteServer::DanteServer(const std::string& socksMethod, const std::string& rule)
    : RealServer("danted", "dante-server") {
  Launch([&](std::uint16_t port) {
    std::string conf =
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = " +
        std::to_string(port) +
        "\n"
        "external: lo\n"
        "clientmethod: none\n"
        "socksmethod: " +
        socksMethod + "\n" +
        std::string(geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "") +
        "client pass {\n"
        "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
        "  log: error\n"
        "}\n"
        "socks pass {\n"
        "  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
        "  command: connect\n"
        "  protocol: tcp\n" +
        rule +
        "  log: error\n"
        "}\n"
        "socks block {\n"
        "  from: 0.0.0.0/0 to: 0.0.0.0/0\n"
        "  log: connect error\n"
        "}\n";
    std::string confPath = Write("danted.conf", conf);
    // The pid file goes into the test's folder, so several servers and an installed dante do not
    // share one.
    return std::vector<std::string>{Program(), "-f", confPath, "-p", Dir() + "/danted.pid"};
  });
}

namespace {

constexpr const char* kPamDir = "/etc/pam.d/";
constexpr const char* kPamPwdfile = "pam_pwdfile.so";

bool PamModuleInstalled() {
  for (const char* dir : {"/lib/x86_64-linux-gnu/security/", "/usr/lib/x86_64-linux-gnu/security/",
                          "/lib/security/", "/usr/lib/security/", "/lib64/security/"}) {
    // The module counts as installed when its file is in one of these folders; it is not loaded to
    // find out.
    if (std::filesystem::exists(std::string(dir) + kPamPwdfile)) return true;
  }
  return false;
}

}  // namespace

std::string DantePamServer::Unavailable() {
  // The returned text is the reason a test can give for skipping; an empty one means both
  // conditions hold.
  if (geteuid() != 0) return "dante with PAM login needs root to write its service into /etc/pam.d";
  if (!PamModuleInstalled()) return "dante with PAM login needs libpam-pwdfile";
  return "";
}

PamPwdfileService::PamPwdfileService(const std::string& user, const std::string& passwordHash) {
  // The process id separates test programs running at the same time and the counter separates
  // objects within one, even across threads, giving names such as "zentrelix-test-4242-1".
  static std::atomic<int> made{0};
  FName = "zentrelix-test-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  FServicePath = kPamDir + FName;
  FPasswordPath = (std::filesystem::temp_directory_path() / (FName + ".passwd")).string();
  {
    // The inner scope closes the password file before the service that refers to it is written.
    std::ofstream out(FPasswordPath, std::ios::trunc);
    out << user << ":" << passwordHash << "\n";
    if (!out) throw std::runtime_error("cannot write " + FPasswordPath);
  }
  std::ofstream out(FServicePath, std::ios::trunc);
  // The password is checked against our file alone; pam_permit then lets the account step pass.
  out << "auth required " << kPamPwdfile << " pwdfile=" << FPasswordPath << "\n"
      << "account required pam_permit.so\n";
  if (!out) {
    // The destructor does not run for an object whose constructor throws, so the password file
    // written above has to be removed here.
    std::filesystem::remove(FPasswordPath);
    throw std::runtime_error("cannot write " + FServicePath);
  }
}

PamPwdfileService::~PamPwdfileService() {
  std::error_code ignored;
  // The overload with an error code does not throw, which a destructor must not do, and a failure
  // on the first file still lets the second be removed.
  std::filesystem::remove(FServicePath, ignored);
  std::filesystem::remove(FPasswordPath, ignored);
}

// Bases are built in the order the class declares them, whatever the order here. PamPwdfileService
// has to come first there: its name goes into dante's configuration, and its files must exist
// before the server starts and outlast it.
DantePamServer::DantePamServer(const std::string& user, const std::string& passwordHash)
    : PamPwdfileService(user, passwordHash),
      DanteServer("pam.username", "  pamservicename: " + PamPwdfileService::Name() + "\n") {}

MicrosocksServer::MicrosocksServer(const std::string& user, const std::string& pass)
    : RealServer("microsocks", "microsocks") {
  Launch([&](std::uint16_t port) {
    std::vector<std::string> argv{Program(), "-i", "127.0.0.1", "-p", std::to_string(port)};
    // Without a user the proxy is open, and a password given alone is ignored.
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    return argv;
  });
}

TinyproxyServer::TinyproxyServer(const TinyproxyOptions& options)
    : RealServer("tinyproxy", "tinyproxy") {
  Launch([&](std::uint16_t port) {
    std::string conf = "Port " + std::to_string(port) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients " +
                       std::to_string(options.maxClients) +
                       "\n"
                       "Allow 127.0.0.1\n"
                       "LogLevel Warning\n"
                       "DisableViaHeader Yes\n";
    // Without any ConnectPort line tinyproxy allows CONNECT to all ports; the first such line
    // limits it to those listed.
    for (std::uint16_t p : options.connectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
    if (!options.user.empty()) conf += "BasicAuth " + options.user + " " + options.pass + "\n";
    std::string confPath = Write("tinyproxy.conf", conf);
    // "-d" keeps tinyproxy in the foreground, as Launch needs it.
    return std::vector<std::string>{Program(), "-d", "-c", confPath};
  });
}

namespace {

// A tinyproxy whose CONNECT reaches `port` only.
TinyproxyOptions TunnelsTo(std::uint16_t port, const std::string& user = {},
                           const std::string& pass = {}) {
  TinyproxyOptions options;
  options.connectPorts = {port};
  options.user = user;
  options.pass = pass;
  return options;
}

}  // namespace

// The web server must be declared before tinyproxy in the class, since its port is read here to
// limit the tunnels and is known only once it has started.
RealProxies::RealProxies(const RealProxiesOptions& options)
    : web(options.marker), tinyproxy(TunnelsTo(web.Port())) {
  // Without a user the two proxies with login are not started and their pointers stay null, so a
  // test must ask for a user before it uses them.
  if (options.user.empty()) return;
  microsocksAuth = std::make_unique<MicrosocksServer>(options.user, options.pass);
  tinyproxyAuth =
      std::make_unique<TinyproxyServer>(TunnelsTo(web.Port(), options.user, options.pass));
}

}  // namespace zentrelix::test
