#pragma once
// A scripted TCP server on 127.0.0.1 for exchanges with the HTTP client.
// Each accepted connection is handed to the test's script, one connection
// after the other on the server's own thread; the script reads what the
// client sent and plays canned replies. Every wait is bounded, and the
// destructor stops a script that still waits.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httptest {

// Upper bound of any single wait inside a script.
inline constexpr int kFixtureWaitMs = 5000;

class TFixtureServer;

class TFixtureConnection {
 public:
  TFixtureConnection(TFixtureServer& server, int fd, int index);
  ~TFixtureConnection();
  TFixtureConnection(const TFixtureConnection&) = delete;
  TFixtureConnection& operator=(const TFixtureConnection&) = delete;

  // 0 for the first accepted connection, 1 for the second ...
  int Index() const { return FIndex; }

  // Reads up to and including the blank line that ends a request head.
  // Returns "" when the client closed or nothing came in time.
  std::string ReadHead(int timeoutMs = kFixtureWaitMs);
  // Reads exactly n bytes (fewer when the client closed or time ran out).
  std::string ReadBytes(std::size_t n, int timeoutMs = kFixtureWaitMs);
  // Everything this connection received so far.
  const std::string& Received() const { return FReceived; }

  bool Send(std::string_view bytes);
  // Sends the bytes one at a time with a pause after each, stopping early
  // when the client has gone or the server is stopping.
  void Trickle(std::string_view bytes, int pauseMs);
  // Sends `pattern` again and again for at most `durationMs` or until the
  // client stops taking it.
  void Flood(std::string_view pattern, int durationMs);
  // Waits until the client closes the connection; true when it did.
  bool WaitClientClose(int timeoutMs = kFixtureWaitMs);
  // Waits without answering until the server stops or the time is over.
  void Idle(int timeoutMs);
  void Close();

 private:
  bool WaitReadable(int timeoutMs);
  // Reads what is available into the pending buffer; false on close/error.
  bool Fill(int timeoutMs);

  TFixtureServer& FServer;
  int FFd;
  int FIndex;
  std::string FPending;   // received, not yet handed to the script
  std::string FReceived;  // everything received
};

class TFixtureServer {
 public:
  using TScript = std::function<void(TFixtureConnection&)>;

  // Listens on 127.0.0.1 with a port the system picks and serves up to
  // maxConnections connections with the script.
  explicit TFixtureServer(TScript script, int maxConnections = 16);
  ~TFixtureServer();
  TFixtureServer(const TFixtureServer&) = delete;
  TFixtureServer& operator=(const TFixtureServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  std::string PortText() const { return std::to_string(FPort); }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path = "/") const;

  int Accepted() const { return FAccepted.load(); }
  // What each connection received, in the order they were accepted.
  std::vector<std::string> Received() const;
  bool Stopping() const { return FStop.load(); }

 private:
  friend class TFixtureConnection;
  void Run(int maxConnections);
  void Record(int index, const std::string& received);

  TScript FScript;
  int FListenFd = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  mutable std::mutex FLock;
  std::vector<std::string> FReceived;
  std::thread FThread;
};

// A complete reply with a Content-Length.
std::string Reply(int code, const std::string& reason, const std::string& body,
                  const std::string& extraHeaders = "");

}  // namespace httptest
