// Throughput of the block socket over loopback, each figure next to a plain
// recv loop over the same bytes in the same iteration:
//   - lines per second through RecvString,
//   - megabytes per second through RecvStreamSize,
//   - the cost of one line as the line buffer grows (10k .. 1M lines).
// "ratio" is the block socket's time over the plain loop's time.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/socket/tcpblocksocket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 10000;

// Listens on 127.0.0.1:0, accepts one connection, sends the payload and
// closes. Bounded: gives up when nobody connects within the timeout.
class TPayloadServer {
 public:
  // Keeps a reference to the payload, not a copy, so the string must outlive the server. Listening
  // starts before the constructor returns, so a client may connect at once, even before the thread
  // reaches accept.
  explicit TPayloadServer(const std::string& payload) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(FListen, 1);
    socklen_t len = sizeof(a);
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    // Binding to port 0 lets the system pick a free port; getsockname reads it back in network
    // byte order.
    FPort = ntohs(a.sin_port);
    FThread = std::thread([this, &payload] {
      // accept alone could block forever; polling first lets the thread end, and the destructor's
      // join return, when no client comes.
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, kTimeoutMs) <= 0) return;
      const int conn = ::accept(FListen, nullptr, nullptr);
      std::size_t done = 0;
      while (conn >= 0 && done < payload.size()) {
        // send may take only part of the data, so the loop resumes at done. With MSG_NOSIGNAL a
        // client that has gone away gives an error here instead of a SIGPIPE that would end the
        // process.
        const ssize_t r = ::send(conn, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
      }
      // The close marks the end of the data: readers that count lines run until they see it.
      if (conn >= 0) ::close(conn);
    });
  }
  ~TPayloadServer() {
    // The join comes before the close because the thread still uses FListen.
    FThread.join();
    ::close(FListen);
  }
  std::string Port() const { return std::to_string(FPort); }
  int PortNumber() const { return FPort; }

 private:
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
};

// The caller owns the returned descriptor and closes it.
int PlainConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

std::string MakeLines(int count) {
  std::string text;
  text.reserve(static_cast<std::size_t>(count) * 14);
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The plain loop: recv into a buffer and count the LF-ended lines.
long PlainCountLines(int port) {
  const int fd = PlainConnect(port);
  char buf[65536];
  long lines = 0;
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) break;
    const char* p = buf;
    const char* end = buf + r;
    // Only LFs are counted, so a line split between two recv calls counts once. When the LF is the
    // buffer's last byte, p equals end, memchr searches zero bytes and the loop stops.
    while (
        (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
      ++lines;
      ++p;
    }
  }
  ::close(fd);
  return lines;
}

void BM_LinesRecvString(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string payload = MakeLines(count);
  double sockSeconds = 0;
  double plainSeconds = 0;
  for (auto _ : state) {
    Clock::time_point start;
    {
      TPayloadServer server(payload);
      // Declared after the server and so destroyed before it: the client is gone by the time the
      // server's destructor joins its thread.
      TTCPBlockSocket sock;
      sock.SetConvertLineEnd(true);
      // The clock starts once the server is listening, so its setup is not timed; the connect is,
      // here and in the plain loop.
      start = Clock::now();
      sock.Connect("127.0.0.1", server.Port());
      long lines = 0;
      for (;;) {
        const std::string line = sock.RecvString(kTimeoutMs);
        // Tested before counting, so the read that fails at the server's close is not taken for a
        // line: 200000 lines take 200001 calls.
        if (sock.LastError() != 0) break;
        benchmark::DoNotOptimize(line.data());
        ++lines;
      }
      const double s = Seconds(Clock::now() - start);
      sockSeconds += s;
      // Only the block socket's time is reported as the iteration's time; the plain loop's goes
      // into the counters alone.
      state.SetIterationTime(s);
      if (lines != count) state.SkipWithError("lost lines");
    }
    {
      TPayloadServer server(payload);
      start = Clock::now();
      const long lines = PlainCountLines(server.PortNumber());
      plainSeconds += Seconds(Clock::now() - start);
      if (lines != count) state.SkipWithError("plain loop lost lines");
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  // Totals over all iterations: 10 iterations of 200000 lines in 2 s give 1000000 lines per
  // second.
  state.counters["lines_per_s"] = count * iterations / sockSeconds;
  state.counters["plain_lines_per_s"] = count * iterations / plainSeconds;
  state.counters["ratio"] = sockSeconds / plainSeconds;
}
BENCHMARK(BM_LinesRecvString)->Arg(200000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StreamSize(benchmark::State& state) {
  const auto size = static_cast<std::int32_t>(state.range(0));
  const std::string payload(static_cast<std::size_t>(size), 'p');
  double sockSeconds = 0;
  double plainSeconds = 0;
  for (auto _ : state) {
    Clock::time_point start;
    {
      TPayloadServer server(payload);
      TTCPBlockSocket sock;
      std::string out;
      start = Clock::now();
      sock.Connect("127.0.0.1", server.Port());
      sock.RecvStreamSize(out, kTimeoutMs, size);
      const double s = Seconds(Clock::now() - start);
      sockSeconds += s;
      state.SetIterationTime(s);
      if (out.size() != payload.size()) state.SkipWithError("short stream");
    }
    {
      TPayloadServer server(payload);
      std::string out;
      start = Clock::now();
      const int fd = PlainConnect(server.PortNumber());
      char buf[65536];
      // Stops at the byte count rather than at the server's close, so the wait for the close is
      // not timed.
      while (out.size() < payload.size()) {
        const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
      }
      ::close(fd);
      plainSeconds += Seconds(Clock::now() - start);
      if (out.size() != payload.size()) state.SkipWithError("plain loop short");
    }
  }
  const double mb =
      static_cast<double>(size) / (1024.0 * 1024.0) * static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = mb / sockSeconds;
  state.counters["plain_MB_per_s"] = mb / plainSeconds;
  state.counters["ratio"] = sockSeconds / plainSeconds;
}
// 64 << 20 is 67108864 bytes, which fits the std::int32_t that the size is cast to.
BENCHMARK(BM_StreamSize)->Arg(64 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Cutting lines out of a line buffer that already holds them all: the cost
// per line must not grow with the number of lines behind it.
void BM_LineCostByBufferSize(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string payload = MakeLines(count);
  TTCPBlockSocket sock;
  sock.SetConvertLineEnd(true);
  double seconds = 0;
  for (auto _ : state) {
    // Refilled before the clock starts, as each iteration reads all the lines out; copying the
    // payload is not part of the cost per line.
    sock.SetLineBuffer(payload);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      // No connection is made here, so the lines can come only from the buffer, and a zero timeout
      // is enough.
      const std::string line = sock.RecvString(0);
      benchmark::DoNotOptimize(line.data());
    }
    const double s = Seconds(Clock::now() - start);
    seconds += s;
    state.SetIterationTime(s);
    if (sock.LastError() != 0) state.SkipWithError("line read failed");
  }
  // With 100000 lines, 5 iterations and 0.05 s in total this gives 100 ns per line.
  state.counters["ns_per_line"] =
      seconds * 1e9 / (static_cast<double>(count) * static_cast<double>(state.iterations()));
}
// The sizes grow tenfold each step: a steady ns_per_line means linear total time, while rescanning
// or moving the rest of the buffer for each line would make it climb with the size.
BENCHMARK(BM_LineCostByBufferSize)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
