#include "engine/scripted_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace zentrelix::test {

namespace {

constexpr int kPollMs = 50;
constexpr int kHeadWaitMs = 10'000;

}  // namespace

ScriptedProxy::ScriptedProxy(std::vector<ScriptedReply> replies) : FReplies(std::move(replies)) {
  if (FReplies.empty()) FReplies.push_back({});
  FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (FListen < 0 || ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(FListen, 64) != 0 ||
      ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("scripted proxy: cannot listen on loopback");
  FPort = ntohs(addr.sin_port);
  FThread = std::thread([this] { Serve(); });
}

ScriptedProxy::~ScriptedProxy() {
  FStop.store(true);
  FThread.join();
  ::close(FListen);
}

std::vector<std::string> ScriptedProxy::RequestLines() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FRequestLines;
}

void ScriptedProxy::Serve() {
  while (!FStop.load()) {
    pollfd p{FListen, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    ::close(fd);
  }
}

// One request per connection: read the head, answer from the script, close.
void ScriptedProxy::Answer(int fd) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadWaitMs);
  while (head.find("\r\n\r\n") == std::string::npos && !FStop.load() &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") == std::string::npos) return;

  const int index = FRequests.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FRequestLines.push_back(head.substr(0, head.find("\r\n")));
  }
  const ScriptedReply& reply =
      FReplies[std::min<std::size_t>(static_cast<std::size_t>(index), FReplies.size() - 1)];
  for (int waited = 0; waited < reply.delayMs && !FStop.load(); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
  if (!reply.closeFramed) {
    response += "Content-Length: " +
                std::to_string(reply.body.size() + static_cast<std::size_t>(reply.trickleBytes)) +
                "\r\n";
  }
  response += "Connection: close\r\n\r\n" + reply.body;
  if (!SendAll(fd, response)) return;
  for (int i = 0; i < reply.trickleBytes && !FStop.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(reply.trickleMs));
    if (!SendAll(fd, "x")) return;
  }
  // Silence until the hold ends, the client goes or the proxy stops.
  const auto holdEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.holdMs);
  while (!FStop.load() && std::chrono::steady_clock::now() < holdEnd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    char buffer[256];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

bool ScriptedProxy::SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zentrelix::test
