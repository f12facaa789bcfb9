/*
 * Plays one scripted exchange per connection: read the request head, draw the next reply by a
 * running count, wait, send the answer, trickle the rest of the body and hold the connection. The
 * count is atomic and the request lines sit behind a mutex, because a test reads both while the
 * server may still be answering.
 */
#include "engine/scripted_proxy.h"

#include <algorithm>
#include <stdexcept>

namespace zentrelix::test {

namespace {

constexpr int kHeadWaitMs = 10'000;

}  // namespace

ScriptedProxy::ScriptedProxy(std::vector<ScriptedReply> replies)
    : FReplies(std::move(replies)), FServer([this](ScriptPeer& peer) { Answer(peer); }) {
  if (!FServer.Listening()) throw std::runtime_error("scripted proxy: cannot listen on loopback");
}

std::vector<std::string> ScriptedProxy::RequestLines() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FRequestLines;
}

void ScriptedProxy::Answer(ScriptPeer& peer) {
  const std::string head = peer.ReadHead(kHeadWaitMs);
  // A connection that brings no head is not counted and uses up no reply.
  if (head.empty()) return;

  const int index = FRequests.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FRequestLines.push_back(head.substr(0, head.find("\r\n")));
  }
  static const ScriptedReply kDefault;
  // With three replies, index 5 gives min(5, 2) = 2, the last one. The empty script is handled
  // first, since size() - 1 would wrap around there.
  const ScriptedReply& reply =
      FReplies.empty() ? kDefault
                       : FReplies[std::min(static_cast<std::size_t>(index), FReplies.size() - 1)];
  peer.Idle(reply.delayMs);
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
  if (!reply.closeFramed) {
    response += "Content-Length: " +
                std::to_string(reply.body.size() + static_cast<std::size_t>(reply.trickleBytes)) +
                "\r\n";
  }
  response += "Connection: close\r\n\r\n" + reply.body;
  if (!peer.Send(response)) return;
  if (peer.Trickle(std::string(static_cast<std::size_t>(reply.trickleBytes), 'x'),
                   reply.trickleMs) < static_cast<std::size_t>(reply.trickleBytes))
    return;
  peer.WaitClosed(reply.holdMs);
}

}  // namespace zentrelix::test
