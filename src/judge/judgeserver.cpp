#include "judge/judgeserver.h"

#include <ctime>
#include <string>

#include "judge/judgerequest.h"
#include "server/servercore.h"

namespace {

// One connection, top-down: a head, its answer, the next head. The
// core's deadline ends every wait of it.
TServerTask ServeJudge(TServerConnection& conn) {
  TJudgeRequestReader reader;
  std::string answer;
  while (true) {
    const JudgeRead read = reader.Read();
    if (read.State == JudgeReadState::Incomplete) {
      if (!co_await conn.ReadSome(reader.Pending())) co_return;
      continue;
    }
    const bool last = read.State == JudgeReadState::Refused || !read.Request.KeepAlive;
    answer = read.State == JudgeReadState::Refused
                 ? JudgeRefusalAnswer(read.Status, HttpDate(std::time(nullptr)))
                 : JudgeAnswer(read.Request, conn.PeerIP(), HttpDate(std::time(nullptr)));
    if (!co_await conn.WriteAll(answer)) co_return;
    if (last) break;
    reader.Consume(read.Consumed);
  }
  // The client may still be sending (the rest of a refused head, a
  // request after the last one): what it sends is read and dropped until
  // it closes or the deadline comes, so that the answer is not lost to a
  // reset.
  conn.ShutdownSend();
  std::string dropped;
  while (co_await conn.ReadSome(dropped)) dropped.clear();
}

TServerOptions CoreOptions(const TJudgeServerOptions& options) {
  TServerOptions core;
  core.IP = options.IP;
  core.Port = options.Port;
  core.MaxConnections = options.MaxConnections;
  core.ConnectionDeadlineMs = options.ConnectionDeadlineMs;
  core.Threads = options.Threads;
  return core;
}

}  // namespace

TJudgeServer::TJudgeServer(TJudgeServerOptions options)
    : FCore(std::make_unique<TServerCore>(CoreOptions(options), ServeJudge)) {}

TJudgeServer::~TJudgeServer() = default;

bool TJudgeServer::Start() { return FCore->Start(); }
void TJudgeServer::Stop() { FCore->Stop(); }
const std::string& TJudgeServer::ErrorText() const { return FCore->ErrorText(); }
const std::string& TJudgeServer::LocalIP() const { return FCore->LocalIP(); }
std::int32_t TJudgeServer::LocalPort() const { return FCore->LocalPort(); }
int TJudgeServer::ActiveConnections() const { return FCore->ActiveConnections(); }
std::uint64_t TJudgeServer::AcceptedConnections() const { return FCore->AcceptedConnections(); }
std::uint64_t TJudgeServer::EvictedConnections() const { return FCore->EvictedConnections(); }
