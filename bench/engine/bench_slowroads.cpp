// The wall time of one check against proxies that answer each step just in
// time, at several timeouts, each figure beside the bound a check promises
// (three timeouts):
//   - tunnel:  an HTTP proxy that grants the CONNECT and then sends one more
//              line of its answer every 80 ms, never the empty line;
//   - socks5:  a SOCKS5 server that sends each answer (the method, then the
//              reply in four pieces) 0.9 timeouts after its question, and
//              the HTTP answer as late;
//   - socks4:  a SOCKS4 server whose grant and HTTP answer come as late.
// Every proxy is on 127.0.0.1; a check takes one line with one worker.
//
//   bench_slowroads [--rounds R]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/run/checkrun.h"
#include "net/socket/sockapi.h"
#include "support/scriptserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;

constexpr int kTunnelLineMs = 80;
// A check that has not ended after this long is stopped and shown as such.
constexpr auto kGiveUp = std::chrono::seconds(120);

class CountingSink : public ResultSink {
 public:
  void ResultLine(const std::string&) override { FGood.fetch_add(1); }
  int Good() const { return FGood.load(); }

 private:
  std::atomic<int> FGood{0};
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits `ms` as a slow peer does, but no longer once the check has ended.
void Late(ScriptPeer& peer, const std::atomic<bool>& over, int ms) {
  peer.WaitUntil([&over] { return over.load(); }, ms);
}

void LateHttpAnswer(ScriptPeer& peer, const std::atomic<bool>& over, int lateMs) {
  if (peer.ReadHead().empty()) return;
  Late(peer, over, lateMs);
  peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

ScriptServer::Script Tunnel(const std::atomic<bool>& over) {
  return [&over](ScriptPeer& peer) {
    if (peer.ReadHead().empty()) return;
    if (!peer.Send("HTTP/1.1 200 Connection established\r\n")) return;
    for (int i = 0; i < 1000 && !over.load(); ++i) {
      Late(peer, over, kTunnelLineMs);
      if (!peer.Send("X-Pad-" + std::to_string(i) + ": x\r\n")) return;
    }
  };
}

//   greeting  05 n methods      -> 05 00
//   request   05 01 00 01 ...   -> 05 00 00 03 | 09 | "localhost" | 00 50
ScriptServer::Script Socks5(const std::atomic<bool>& over, int lateMs) {
  return [&over, lateMs](ScriptPeer& peer) {
    const std::string greeting = peer.Read(2);
    if (greeting.size() != 2) return;
    peer.Read(static_cast<unsigned char>(greeting[1]));
    Late(peer, over, lateMs);
    if (!peer.Send(std::string("\x05\x00", 2))) return;
    if (peer.Read(10).size() != 10) return;
    for (const std::string& piece : {std::string("\x05\x00\x00\x03", 4), std::string("\x09", 1),
                                     std::string("localhost"), std::string("\x00\x50", 2)}) {
      Late(peer, over, lateMs);
      if (!peer.Send(piece)) return;
    }
    LateHttpAnswer(peer, over, lateMs);
  };
}

//   request  04 01 port ip4 userid 00  -> 00 5a 00 00 00 00 00 00
ScriptServer::Script Socks4(const std::atomic<bool>& over, int lateMs) {
  return [&over, lateMs](ScriptPeer& peer) {
    if (peer.Read(8).size() != 8 || peer.ReadUntil(std::string_view("\0", 1)).empty()) return;
    Late(peer, over, lateMs);
    if (!peer.Send(std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8))) return;
    LateHttpAnswer(peer, over, lateMs);
  };
}

enum class Road { Tunnel, Socks5, Socks4 };

struct Figure {
  double ms = 0;
  bool ended = false;
  int good = 0;
};

Figure CheckOnce(Road road, int timeoutMs) {
  std::atomic<bool> over{false};
  const int lateMs = timeoutMs * 9 / 10;
  ScriptServer server(road == Road::Tunnel   ? Tunnel(over)
                      : road == Road::Socks5 ? Socks5(over, lateMs)
                                             : Socks4(over, lateMs));
  CountingSink sink;
  Figure figure;
  {
    CheckRun run(sink);
    RunConfig settings;
    settings.Mode = road == Road::Tunnel   ? CheckMode::HTTP
                    : road == Road::Socks5 ? CheckMode::SOCKS5
                                           : CheckMode::SOCKS4;
    // A secure test address is what makes the check ask for a tunnel.
    settings.TestUrl = road == Road::Tunnel ? "https://secure.invalid/" : "http://127.0.0.1:9/";
    settings.Marker = "ok";
    const auto start = Clock::now();
    settings.Threads = 1;
    settings.TimeoutMs = timeoutMs;
    run.Start({server.HostPort()}, settings);
    while (Clock::now() - start < kGiveUp) {
      if (run.Tick().Ended) {
        figure.ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    figure.ms = Ms(Clock::now() - start);
    over.store(true);
    if (!figure.ended) run.Stop();
  }
  figure.good = sink.Good();
  return figure;
}

bool ParseInt(const char* text, int& value) {
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  return ec == std::errc() && ptr == end && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  if (argc == 3 && std::string(argv[1]) == "--rounds" && ParseInt(argv[2], rounds)) {
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bench_slowroads [--rounds R]\n");
    return 2;
  }
  TSocketLibraryScope sockets;

  struct Row {
    const char* name;
    Road road;
  };
  const Row rows[] = {{"tunnel, a line / 80 ms", Road::Tunnel},
                      {"socks5, each step 0.9 T", Road::Socks5},
                      {"socks4, each step 0.9 T", Road::Socks4}};
  std::printf("Wall time of one check, median and max of %d rounds\n", rounds);
  std::printf("%-26s %9s | %10s %10s | %10s | %s\n", "proxy", "timeout", "median ms", "max ms",
              "bound ms", "good");
  for (const Row& row : rows) {
    for (const int timeoutMs : {100, 1000, 2500}) {
      std::vector<double> figures;
      int good = 0;
      bool allEnded = true;
      for (int r = 0; r < rounds; ++r) {
        const Figure figure = CheckOnce(row.road, timeoutMs);
        figures.push_back(figure.ms);
        good += figure.good;
        allEnded = allEnded && figure.ended;
      }
      std::sort(figures.begin(), figures.end());
      std::printf("%-26s %6d ms | %10.0f %10.0f | %10d | %d%s\n", row.name, timeoutMs,
                  figures[figures.size() / 2], figures.back(), 3 * timeoutMs, good,
                  allEnded ? "" : "  (stopped: did not end)");
      std::fflush(stdout);
    }
  }
  return 0;
}
