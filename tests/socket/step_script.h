// Scripts for the block socket tests, written as a list of steps that the
// loopback fixture server plays on the connection: send these bytes, wait,
// read, stay silent, flood, close.
//
//   ScriptServer server(steps::Play({steps::Send("hi\r\n"), steps::Recv(5)}));
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/blocksocket_reads.h"
#include "support/scriptserver.h"

namespace steps {

struct TStep {
  enum class TKind { Send, Pause, Await, Close, Recv, RecvToClose, Hold, Flood };
  TKind Kind = TKind::Pause;
  std::string Bytes;
  int Ms = 0;
  std::size_t Count = 0;
  std::function<bool()> Condition;
};

// Sends the bytes in one write.
TStep Send(std::string bytes);
// Sleeps, then goes on.
TStep Pause(int ms);
// Goes on once `condition` holds (at most kPeerWaitMs later).
TStep Await(std::function<bool()> condition);
// Closes the connection in order (FIN) and ends the script.
TStep Close();
// Reads until `count` bytes in all have been received or the time is up.
TStep Recv(std::size_t count, int timeoutMs = zentrelix::test::kPeerWaitMs);
// Reads until the peer closes or the time is up.
TStep RecvToClose(int timeoutMs = zentrelix::test::kPeerWaitMs);
// Stays silent with the connection open until the server is destroyed or
// the time is up.
TStep Hold(int ms = 10000);
// Writes continuously until the peer goes away or the time is up.
TStep Flood(int ms);

// The script that plays the steps in order.
zentrelix::test::ScriptServer::Script Play(std::vector<TStep> script);

// Sends each packet once the client has read every byte before it, then
// stays silent.
std::vector<TStep> Packets(const std::vector<std::string>& packets,
                           const zentrelix::test::ReadCounter& reader);

}  // namespace steps
