// The loopback fixture server every protocol's fixture stands on: it listens
// on a loopback address with a port the system picks and hands each
// connection it accepts, one after the other on its own thread, to the
// test's script. The script plays the peer: it reads what the client sent
// and answers, pauses, trickles, floods or closes, and every one of those
// waits is bounded and ends early once the server is stopping.
//
//   ScriptServer server([](ScriptPeer& peer) {
//     peer.ReadHead();
//     peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//     peer.WaitClosed();
//   });
//   ... the client under test talks to server.Port() ...
//   server.Finish();  // the scripts of the connections made have ended
//   server.Received(0);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace zentrelix::test {

// The longest any single wait of a script lasts unless it says otherwise:
// long enough that it never ends a healthy exchange on a loaded machine.
inline constexpr int kPeerWaitMs = 5000;

class ScriptServer;

// The server's end of one accepted connection, as a script drives it. What
// arrives is kept in order: reads hand it out, and Received() has it all.
class ScriptPeer {
 public:
  ScriptPeer(Fd fd, int index, ScriptServer& server);
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  // 0 for the first connection the server accepted, 1 for the second...
  int Index() const { return FIndex; }

  // Exactly `count` bytes, or fewer when the client closes or time runs out.
  std::string Read(std::size_t count, int waitMs = kPeerWaitMs);
  // The bytes up to and including `token`; "" when it never came (what did
  // come stays to be read).
  std::string ReadUntil(std::string_view token, int waitMs = kPeerWaitMs);
  // A request head up to and including its blank line; "" as above.
  std::string ReadHead(int waitMs = kPeerWaitMs) { return ReadUntil("\r\n\r\n", waitMs); }
  // Everything until the client closes (or the time runs out).
  std::string ReadToClose(int waitMs = kPeerWaitMs);
  // Says nothing and waits for the client to close; true when it did. What
  // arrives meanwhile is kept.
  bool WaitClosed(int waitMs = kPeerWaitMs);

  // False when the bytes could not all be sent (the client has gone, or it
  // took none of them for kPeerWaitMs).
  bool Send(std::string_view bytes);
  // One byte, then a pause of pauseMs, and so on; stops early when the
  // client has gone or the server is stopping. Returns the bytes sent.
  std::size_t Trickle(std::string_view bytes, int pauseMs);
  // Sends `pattern` again and again as fast as the client takes it, for at
  // most durationMs; true when it ended because the client went away.
  bool Flood(std::string_view pattern, int durationMs);
  // Stays silent (reading nothing) for ms, or until the server is stopping.
  void Idle(int ms);
  // Stays silent until `condition` holds (something the test can observe,
  // such as what the client has read so far); false when the time ran out
  // or the server is stopping.
  bool WaitUntil(const std::function<bool()>& condition, int waitMs = kPeerWaitMs);
  // Closes the connection in order (FIN); nothing can be sent afterwards.
  void Close();
  bool Open() const { return FFd.Valid(); }
  // The connection's descriptor, for a script that speaks a layer of its own
  // over it (TLS, support/tlspeer.h). Reads made that way bypass Received().
  int Handle() const { return FFd.Get(); }
  // What arrived and was not handed to the script yet: taken out, so that
  // such a layer starts with it.
  std::string TakePending() { return std::exchange(FPending, std::string()); }

  // Everything this connection has received so far.
  const std::string& Received() const { return FReceived; }

 private:
  // Takes in what arrives within the wait (cut in slices, so that a stopping
  // server is noticed).
  ReadResult Fill(Clock::time_point deadline);
  std::string Take(std::size_t count);

  Fd FFd;
  int FIndex;
  ScriptServer& FServer;
  std::string FPending;   // received, not yet handed to the script
  std::string FReceived;  // everything received
};

struct ScriptServerOptions {
  // "127.0.0.1", "::1" or another loopback address.
  std::string host = "127.0.0.1";
  int backlog = 64;
  // Each connection's script on a thread of its own, so that every client
  // is served at once; otherwise one after the other.
  bool concurrent = false;
};

class ScriptServer {
 public:
  using Script = std::function<void(ScriptPeer&)>;

  explicit ScriptServer(Script script, ScriptServerOptions options = {});
  // Stops every wait of a script still running and joins the thread.
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // False when the address could not be had (no IPv6 here, say); no script
  // ever runs then.
  bool Listening() const { return FListen.Valid(); }
  const std::string& Host() const { return FListen.IP(); }
  std::uint16_t Port() const { return FListen.Port(); }
  std::string PortText() const { return FListen.PortText(); }
  std::string HostPort() const { return FListen.HostPort(); }
  // "http://host:port" followed by path.
  std::string Url(const std::string& path = "/") const;

  // Serves the connections the client has already made and ends: waits for
  // their scripts (each wait of which is bounded), accepts no more. Returns
  // what the first one received ("" when none came).
  std::string Finish();
  // Waits until `count` scripts have run to their end; false when the time
  // ran out first.
  bool WaitScriptsEnded(int count, int waitMs);

  // Connections accepted so far (after Finish: every one the client made).
  int Accepted() const { return FAccepted.load(); }
  // What connection `index` has received so far; "" before it came.
  std::string Received(int index = 0) const;
  // The same for every connection, in the order they were accepted.
  std::vector<std::string> AllReceived() const;
  bool Stopping() const { return FStop.load(); }

 private:
  friend class ScriptPeer;
  void Serve();
  void RunScript(Fd connection, int index);
  void Record(int index, const std::string& received);

  Script FScript;
  LoopbackSocket FListen;
  bool FConcurrent;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDraining{false};
  std::atomic<int> FAccepted{0};
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FReceived;  // guarded by FLock
  int FScriptsEnded = 0;               // guarded by FLock
  bool FServing = true;                // guarded by FLock
  std::vector<std::thread> FScripts;   // the concurrent ones, joined by Serve
  std::thread FThread;
};

// A server that accepts every connection, reads what comes and never
// answers: the peer of a fetch that waits out its whole timeout. It counts
// the connections that have sent something, so that a test can wait until
// its clients are in their waits for an answer.
class SilentServer {
 public:
  SilentServer();

  std::uint16_t Port() const { return FServer.Port(); }
  std::string HostPort() const { return FServer.HostPort(); }
  // Connections whose client has sent its first bytes.
  int Spoken() const { return FSpoken.load(); }

 private:
  std::atomic<int> FSpoken{0};
  ScriptServer FServer;
};

}  // namespace zentrelix::test
