#pragma once
// A loopback server thread for block socket tests. It listens on
// 127.0.0.1:0 or [::1]:0, accepts one connection and plays a script on it:
// send these bytes, pause, read, stay silent, close. Every wait is bounded,
// and the destructor ends the script and joins the thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

struct TStep {
  enum class TKind { Send, Pause, Close, Recv, RecvToClose, Hold, Flood };
  TKind Kind = TKind::Pause;
  std::string Bytes;
  int Ms = 0;
  std::size_t Count = 0;
};

// Sends the bytes in one write.
TStep Send(std::string bytes);
// Sleeps, then goes on.
TStep Pause(int ms);
// Closes the connection in order (FIN) and ends the script.
TStep Close();
// Reads until `count` bytes in all have been received or the time is up.
TStep Recv(std::size_t count, int timeoutMs = 5000);
// Reads until the peer closes or the time is up.
TStep RecvToClose(int timeoutMs = 5000);
// Stays silent with the connection open until the server is destroyed or
// the time is up.
TStep Hold(int ms = 10000);
// Writes continuously until the peer goes away or the time is up.
TStep Flood(int ms);

class TLoopbackServer {
 public:
  explicit TLoopbackServer(std::vector<TStep> script, bool ipv6 = false);
  ~TLoopbackServer();

  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  // False when the listener could not be made (for example no IPv6).
  bool Listening() const { return FListenFd >= 0; }
  std::string IP() const { return FIPv6 ? "::1" : "127.0.0.1"; }
  std::string Port() const { return std::to_string(FPort); }

  // Waits until the script has run to its end; false when the time ran out.
  bool WaitDone(int timeoutMs);
  // Everything the server has read so far.
  std::string Received() const;

 private:
  void Run();
  bool Stopped() const { return FStop.load(); }
  // Sleeps up to `ms`, waking early when the server is stopped.
  void Nap(int ms);

  std::vector<TStep> FScript;
  bool FIPv6 = false;
  int FListenFd = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  bool FDone = false;
  std::string FReceived;
  std::thread FThread;
};

}  // namespace loopback
