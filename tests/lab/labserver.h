// The proxy lab: a single-threaded epoll loop that plays every fixture
// role on loopback at once (the lab runs one on each of its threads). Each
// accepted connection is a small state machine; good proxies forward over
// real loopback connections so that the checker under test meets the same
// byte stream a real proxy would send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lab/httptext.h"

namespace zentrelix::lab {

enum class Role : std::uint8_t {
  Site,
  Socks5,
  Socks5Auth,
  Socks4,
  Http,
  HttpAuth,
  Refuse,
  Silent,
  Syndrop,
  Badshake,
  Slow,
  Judge,
  HttpXff,
  HttpVia,
};

std::string_view RoleName(Role role);

struct LabSettings {
  std::string marker = "ZentrelixMarker-OK";
  std::string sitePath = "/";
  std::string authUser = "labuser";
  std::string authPass = "labpass";
  int slowMs = 50;
  // Source address of the proxies' upstream connections ("" lets the
  // system choose): a judge then sees the proxies exit from another
  // address than the one a client has when it comes straight.
  std::string exitIp;
};

// Caps on what one connection may hold; a peer that exceeds them is cut off.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kRelayHighWater = 256 * 1024;
inline constexpr std::size_t kReadChunk = 16 * 1024;
inline constexpr int kUpstreamConnectTimeoutMs = 10'000;

class LabServer {
 public:
  explicit LabServer(LabSettings settings);
  ~LabServer();
  LabServer(const LabServer&) = delete;
  LabServer& operator=(const LabServer&) = delete;

  // Takes ownership of a listening socket for the role (not for Refuse or
  // Syndrop, which never accept).
  void AddListener(int fd, Role role);
  // Keeps an fd open for the lab's life without watching it.
  void Hold(int fd);
  // Watches fd 0: its end (EOF or hang-up) stops the loop.
  void WatchStdin();

  // Runs until deadline, a stop signal (the fd from signalfd) or stdin's end.
  void Run(std::chrono::steady_clock::time_point deadline, int signalFd);

 private:
  using Clock = std::chrono::steady_clock;

  enum class Phase : std::uint8_t {
    Listener,
    Stdin,
    Signal,
    // Site and proxy heads.
    SiteRequest,
    JudgeRequest,
    Socks5Greeting,
    Socks5Auth,
    Socks5Request,
    Socks4Request,
    HttpRequest,
    SlowDetect,
    BadshakeDetect,
    Silent,
    // Waiting for the upstream connect; what to answer on success.
    WaitSocks5,
    WaitSocks4,
    WaitHttpConnect,
    WaitHttpForward,
    Upstream,
    Relay,
    Draining,  // sends what is queued, then closes
  };

  struct Conn {
    std::uint64_t id = 0;
    int fd = -1;
    Role role = Role::Site;
    Phase phase = Phase::SiteRequest;
    std::string in;
    std::string out;
    std::size_t outOff = 0;
    std::uint64_t peer = 0;   // relay partner, 0 when none
    bool connecting = false;  // upstream connect in progress
    bool throttled = false;   // slow role: one byte per tick
    bool tickArmed = false;
    bool readEof = false;
    bool shutdownAfterFlush = false;
    bool wrShut = false;
    bool rewriteHead = false;  // upstream of an absolute-URI GET
    std::string forward;       // request to send once the upstream stands
    std::uint32_t events = 0;  // current epoll interest
  };

  enum class TimerKind : std::uint8_t { SlowTick, ConnectTimeout, ResumeListener };
  struct Timer {
    std::uint64_t id;
    TimerKind kind;
  };

  // Event plumbing (labserver.cpp).
  Conn& NewConn(int fd, Role role, Phase phase);
  Conn* Find(std::uint64_t id);
  void Close(Conn& c);
  void UpdateInterest(Conn& c);
  void OnEvent(Conn& c, std::uint32_t events);
  void OnAccept(Conn& listener);
  void OnReadable(Conn& c);
  void OnWritable(Conn& c);
  void Flush(Conn& c);
  void AfterWrite(Conn& c);
  void Send(Conn& c, std::string_view bytes);
  void FinishAfterFlush(Conn& c);
  // Sends a final answer and closes once it has gone out.
  void SendLast(Conn& c, std::string_view bytes);
  void AddTimer(int ms, std::uint64_t id, TimerKind kind);
  int RunTimers();
  void OnTimer(const Timer& t);
  void SlowTick(Conn& c);

  // Upstream connections and relaying.
  void ConnectUpstream(Conn& client, const LoopbackTarget& target, Phase waitPhase);
  // Binds an upstream socket of `family` to the exit address; false when
  // that address can't be had.
  bool BindExit(int fd, int family) const;
  void OnUpstreamConnected(Conn& up, int error);
  void RelayRead(Conn& c);
  void DeliverUpstreamHead(Conn& up, Conn& client);

  // Protocol handlers (labroles.cpp).
  void Process(Conn& c);
  void ProcessSite(Conn& c);
  void ProcessJudge(Conn& c);
  void ProcessSocks5Greeting(Conn& c);
  void ProcessSocks5Auth(Conn& c);
  void ProcessSocks5Request(Conn& c);
  void ProcessSocks4(Conn& c);
  void ProcessHttpProxy(Conn& c);
  void ProcessDetect(Conn& c);
  void ProcessBadshake(Conn& c);
  void AnswerConnected(Conn& client, Conn& up);
  void AnswerFailed(Conn& client);
  std::string SitePage() const;

  LabSettings FSettings;
  int FEpoll = -1;
  int FSignalFd = -1;
  bool FStop = false;
  std::uint64_t FNextId = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> FConns;
  std::multimap<Clock::time_point, Timer> FTimers;
  std::vector<int> FHeld;
  std::vector<std::unique_ptr<Conn>> FGraveyard;
};

}  // namespace zentrelix::lab
