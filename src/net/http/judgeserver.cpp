#include "net/http/judgeserver.h"

#include <chrono>
#include <ctime>
#include <string_view>

#include "common/deadline.h"
#include "net/http/judgerequest.h"
#include "net/socket/tcpblocksocket.h"

struct TJudgeServer::Worker {
  std::thread Thread;
  // Guards Conn, which Stop() aborts from its own thread.
  std::mutex Lock;
  // The connection being served, nullptr between two. Each connection
  // gets a socket of its own, so nothing of one (its line buffer, its
  // error, its deadline) reaches the next.
  TTCPBlockSocket* Conn = nullptr;
};

namespace {

constexpr std::chrono::milliseconds kAcceptRetryPause{50};

// A client of an IPv6 socket that also takes IPv4 shows as ::ffff:a.b.c.d;
// the page names the IPv4 address it came from, as a checker compares it.
std::string PeerAddress(TTCPBlockSocket& conn) {
  std::string ip = conn.GetRemoteSinIP();
  constexpr std::string_view kMapped = "::ffff:";
  if (ip.size() > kMapped.size() && ip.compare(0, kMapped.size(), kMapped) == 0 &&
      ip.find('.') != std::string::npos)
    ip.erase(0, kMapped.size());
  return ip;
}

}  // namespace

TJudgeServer::TJudgeServer(TJudgeServerOptions options) : FOptions(std::move(options)) {}

TJudgeServer::~TJudgeServer() { Stop(); }

bool TJudgeServer::Start() {
  const std::lock_guard<std::mutex> lock(FStopLock);
  if (FStarted) return true;
  if (FOptions.MaxConnections < 1) {
    FErrorText = "the server needs at least one connection";
    return false;
  }
  FListener = std::make_unique<TTCPBlockSocket>();
  // A restarted judge binds its port again while the last run's
  // connections still linger in TIME_WAIT.
  FListener->EnableReuse(true);
  FListener->Bind(FOptions.IP, FOptions.Port);
  if (FListener->LastError() == 0) FListener->Listen();
  if (FListener->LastError() != 0) {
    FErrorText = "cannot listen on " + FOptions.IP + " port " + FOptions.Port + ": " +
                 FListener->LastErrorDesc();
    FListener->AbortSocket();
    return false;
  }
  FListener->GetSinLocal();
  FLocalIP = FListener->GetLocalSinIP();
  FLocalPort = FListener->GetLocalSinPort();
  FStopping.store(false);
  for (int i = 0; i < FOptions.MaxConnections; ++i) FWorkers.push_back(std::make_unique<Worker>());
  for (auto& worker : FWorkers) {
    Worker* const w = worker.get();
    w->Thread = std::thread([this, w] { WorkerLoop(*w); });
  }
  FStarted = true;
  return true;
}

void TJudgeServer::Stop() {
  const std::lock_guard<std::mutex> lock(FStopLock);
  if (!FStarted) return;
  FStopping.store(true);
  // Abort is the one call a socket takes from another thread: it wakes the
  // worker waiting to accept and every worker in a read or a send.
  FListener->Abort();
  for (auto& worker : FWorkers) {
    const std::lock_guard<std::mutex> connLock(worker->Lock);
    if (worker->Conn != nullptr) worker->Conn->Abort();
  }
  for (auto& worker : FWorkers) worker->Thread.join();
  FWorkers.clear();
  FListener->AbortSocket();
  FStarted = false;
}

void TJudgeServer::WorkerLoop(Worker& worker) {
  while (!FStopping.load()) {
    TSocket handle = kInvalidSocket;
    {
      const std::lock_guard<std::mutex> lock(FAcceptLock);
      if (FStopping.load()) return;
      // Waiting readable first keeps the wait interruptible by Abort();
      // a failed accept (the client gone already, no descriptor left)
      // costs this round only.
      if (!FListener->CanRead(-1)) continue;
      if (FStopping.load()) return;
      handle = FListener->Accept();
      if (handle == kInvalidSocket) {
        // The connection stays queued while the process is out of
        // descriptors, and the wait above would report it again at once:
        // a pause keeps this worker from spinning until one is free.
        if (!FStopping.load()) std::this_thread::sleep_for(kAcceptRetryPause);
        continue;
      }
    }
    FAccepted.fetch_add(1);
    FActive.fetch_add(1);
    TTCPBlockSocket conn;
    conn.SetSocket(handle);
    {
      const std::lock_guard<std::mutex> connLock(worker.Lock);
      worker.Conn = &conn;
    }
    // A Stop() that looked at this worker before it showed its connection
    // has set the flag first.
    if (FStopping.load()) conn.Abort();
    Serve(conn);
    {
      const std::lock_guard<std::mutex> connLock(worker.Lock);
      worker.Conn = nullptr;
    }
    conn.CloseSocket();
    FActive.fetch_sub(1);
  }
}

void TJudgeServer::Serve(TTCPBlockSocket& conn) {
  conn.SetDeadline(TDeadline::In(FOptions.ConnectionDeadlineMs));
  conn.GetSins();
  const std::string remoteAddr = PeerAddress(conn);
  // What the client sent and no answer has used yet: at most one head
  // under its cap and one packet.
  std::string pending;
  while (!FStopping.load()) {
    const JudgeRead read = ReadJudgeRequest(pending);
    if (read.State == JudgeReadState::Incomplete) {
      // No limit of its own: the connection's deadline ends the wait.
      pending += conn.RecvPacket(-1);
      if (conn.LastError() != 0) return;
      continue;
    }
    if (read.State == JudgeReadState::Refused) {
      conn.SendString(JudgeRefusalAnswer(read.Status, HttpDate(std::time(nullptr))));
      return;
    }
    conn.SendString(JudgeAnswer(read.Request, remoteAddr, HttpDate(std::time(nullptr))));
    if (conn.LastError() != 0 || !read.Request.KeepAlive) return;
    pending.erase(0, read.Consumed);
  }
}
