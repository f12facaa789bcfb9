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
