// An HTTP proxy on 127.0.0.1 that answers every request from a script
// instead of forwarding it: reply i goes to the i-th request (the last
// reply repeats). It counts requests and keeps their first lines, so a test
// can tell how many fetches a check made and through which proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentrelix::test {

struct ScriptedReply {
  int status = 200;
  std::string body;
  int delayMs = 0;  // wait before answering
  // After `body`, this many more bytes of it, one every trickleMs; the
  // Content-Length announces them all.
  int trickleBytes = 0;
  int trickleMs = 0;
  // No Content-Length: the body would end with the close, which comes only
  // after holdMs of silence (or when the client closes).
  bool closeFramed = false;
  int holdMs = 0;
};

class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<ScriptedReply> replies);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  std::uint16_t Port() const { return FPort; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
  int Requests() const { return FRequests.load(); }
  std::vector<std::string> RequestLines() const;

 private:
  void Serve();
  void Answer(int fd);
  static bool SendAll(int fd, const std::string& bytes);

  std::vector<ScriptedReply> FReplies;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FRequests{0};
  mutable std::mutex FMutex;
  std::vector<std::string> FRequestLines;
  std::thread FThread;
};

}  // namespace zentrelix::test
