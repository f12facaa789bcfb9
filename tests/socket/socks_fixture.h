// A scripted proxy stand-in on loopback: it accepts one connection and runs a
// script on it in a thread of its own, so that a test can drive the client
// socket on its own thread and then compare the exact bytes the server got.
// Every read and wait of the script is bounded in time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace socks_fixture {

// How long a script waits for bytes that a correct client sends at once.
inline constexpr int kScriptWaitMs = 5000;
// A client that connects at all does so within this time.
inline constexpr int kAcceptWaitMs = 10000;

// The server end of the accepted connection, as the script sees it.
class TScriptConnection {
 public:
  explicit TScriptConnection(int fd) : FFd(fd) {}

  // Exactly `count` bytes, or fewer when the peer closes or kScriptWaitMs
  // runs out. Everything read is kept in the transcript.
  std::string Read(std::size_t count);
  // Bytes up to and including the first occurrence of `token`.
  std::string ReadUntil(std::string_view token);
  // Everything until the peer closes, up to `waitMs`.
  std::string ReadToClose(int waitMs = kScriptWaitMs);
  void Send(std::string_view bytes);
  // Says nothing and waits until the peer closes, at most `waitMs`.
  void HoldUntilClosed(int waitMs = kScriptWaitMs) { ReadToClose(waitMs); }

  const std::string& Transcript() const { return FTranscript; }

 private:
  bool ReadSome(std::string& into, int waitMs);

  int FFd;
  std::string FTranscript;
};

using TScript = std::function<void(TScriptConnection&)>;

class TScriptedServer {
 public:
  // Listens on `host` ("127.0.0.1" or "::1"), port chosen by the system,
  // and waits up to `acceptWaitMs` for the one client.
  explicit TScriptedServer(TScript script, std::string host = "127.0.0.1",
                           int acceptWaitMs = kAcceptWaitMs);
  ~TScriptedServer();
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  const std::string& Host() const { return FHost; }
  std::uint16_t Port() const { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }

  // Waits for the script to end (bounded) and returns what it received.
  // Empty when no connection came.
  std::string Finish();
  // Whether a client connected; waits for the script like Finish.
  bool Accepted();

 private:
  void Run();

  TScript FScript;
  std::string FHost;
  int FListenFd = -1;
  std::uint16_t FPort = 0;
  int FAcceptWaitMs;
  std::thread FThread;
  std::mutex FLock;
  std::string FTranscript;
  bool FAccepted = false;
  bool FFinished = false;
};

// A loopback port with nothing listening on it, held for the object's life
// so that no other test can take it: connecting to it is refused at once.
class TClosedPort {
 public:
  TClosedPort();
  ~TClosedPort();
  TClosedPort(const TClosedPort&) = delete;
  TClosedPort& operator=(const TClosedPort&) = delete;
  std::string PortText() const { return std::to_string(FPort); }

 private:
  int FFd = -1;
  std::uint16_t FPort = 0;
};

// Bytes written as hex pairs: "05 01 00" -> {0x05, 0x01, 0x00}.
std::string Hex(std::string_view text);
// The reverse, upper case and blank-separated, for readable failures.
std::string ToHex(std::string_view bytes);

}  // namespace socks_fixture
