/*
 * Translates a list of plain step values into a callback that a ScriptServer can run. The small
 * factories fill in the steps, Play wraps them in a closure that maps each kind to a ScriptPeer
 * call, and Packets builds a list whose sends are paced by the client's reads.
 */
#include "socket/step_script.h"

namespace steps {

using zentrelix::test::ScriptPeer;
using zentrelix::test::ScriptServer;

TStep Send(std::string bytes) { return {TStep::TKind::Send, std::move(bytes), 0, 0, {}}; }
TStep Pause(int ms) { return {TStep::TKind::Pause, {}, ms, 0, {}}; }
TStep Await(std::function<bool()> condition) {
  return {TStep::TKind::Await, {}, zentrelix::test::kPeerWaitMs, 0, std::move(condition)};
}
TStep Close() { return {TStep::TKind::Close, {}, 0, 0, {}}; }
TStep Recv(std::size_t count, int timeoutMs) {
  return {TStep::TKind::Recv, {}, timeoutMs, count, {}};
}
TStep RecvToClose(int timeoutMs) { return {TStep::TKind::RecvToClose, {}, timeoutMs, 0, {}}; }
TStep Hold(int ms) { return {TStep::TKind::Hold, {}, ms, 0, {}}; }
TStep Flood(int ms) { return {TStep::TKind::Flood, {}, ms, 0, {}}; }

ScriptServer::Script Play(std::vector<TStep> script) {
  // The closure owns the steps and only reads them, so the caller's vector need not live on.
  return [script = std::move(script)](ScriptPeer& peer) {
    for (const TStep& step : script) {
      // Checked before each step, so the rest is dropped once the connection is no longer open.
      if (!peer.Open()) return;
      switch (step.Kind) {
        case TStep::TKind::Send:
          peer.Send(step.Bytes);
          break;
        case TStep::TKind::Pause:
        case TStep::TKind::Hold:
          peer.Idle(step.Ms);
          break;
        case TStep::TKind::Await:
          peer.WaitUntil(step.Condition, step.Ms);
          break;
        case TStep::TKind::Close:
          peer.Close();
          return;
        case TStep::TKind::Recv:
          peer.Read(step.Count, step.Ms);
          break;
        case TStep::TKind::RecvToClose:
          peer.ReadToClose(step.Ms);
          break;
        case TStep::TKind::Flood:
          peer.Flood(std::string(16384, 'f'), step.Ms);
          break;
      }
    }
  };
}

std::vector<TStep> Packets(const std::vector<std::string>& packets,
                           const zentrelix::test::ReadCounter& reader) {
  std::vector<TStep> script;
  std::size_t sent = 0;
  for (const std::string& packet : packets) {
    // For packets of 2, 3 and 4 bytes the thresholds are 0, 2 and 5. sent is copied into each
    // condition, but reader is held by reference and must outlive the script.
    script.push_back(Await([&reader, sent] { return reader.Read() >= sent; }));
    script.push_back(Send(packet));
    sent += packet.size();
  }
  script.push_back(Hold());
  return script;
}

}  // namespace steps
