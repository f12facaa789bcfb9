#pragma once
// The judge server's pure half: reading a request's head from the bytes a
// client sent, and writing the answer, the echo page in either format.
// No I/O, so that both can be fuzzed and tested without a socket; the
// server (judgeserver.h) only moves bytes between these and the socket.
//
// A request is read from the start of what has arrived so far:
//
//   GET /json?zcheck=TOKEN HTTP/1.1 CRLF      request line
//   Host: judge.example CRLF                  header lines, in order
//   ... CRLF
//   CRLF                                      the end of the head
//
// Lines may end in a lone LF as well; a CR anywhere else is refused. Until
// the empty line has come the read is Incomplete, unless a cap
// (net/netlimits.h) is already passed. A refusal names the status the
// server answers with before it closes the connection:
//   400  a line that is no request line or header line, a folded header
//        line, a control byte in a value, a body, no Host in HTTP/1.1, a
//        zcheck value that is no token
//   404  a path other than "/" (text) and "/json" (JSON)
//   405  a method other than GET and HEAD
//   414  a request line over kJudgeMaxLineLength
//   431  a header line over kJudgeMaxLineLength, more than
//        kJudgeMaxHeaderCount header lines, a head over kJudgeMaxHeadSize

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class JudgeFormat : std::uint8_t {
  Text,  // "/": the CGI-style variable lines inside an HTML page
  Json,  // "/json": {"origin": ..., "headers": {...}}
};

struct JudgeRequest {
  std::string Method;
  std::string Target;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string Version;
  // Header lines in the order they came, values without their surrounding
  // blanks.
  std::vector<std::pair<std::string, std::string>> Headers;
  JudgeFormat Format = JudgeFormat::Text;
  // The zcheck token; "" when the request asked for no check.
  std::string CheckToken;
  // The connection may carry another request after this one.
  bool KeepAlive = false;
};

enum class JudgeReadState : std::uint8_t { Incomplete, Complete, Refused };

struct JudgeRead {
  JudgeReadState State = JudgeReadState::Incomplete;
  // The status to answer a refusal with.
  int Status = 0;
  // Filled when Complete.
  JudgeRequest Request;
  // Bytes the head took, when Complete: what follows is the next request.
  std::size_t Consumed = 0;
};

// Reads the request at the start of `bytes` (everything the connection has
// sent and not yet been answered).
JudgeRead ReadJudgeRequest(std::string_view bytes);

// ReadJudgeRequest over a connection's bytes as they arrive. A head sent a
// byte per packet would cost a read from its start for every packet; this
// reader looks only at the bytes new since its last read and reads the
// head again only when they end a line or pass a cap, the only moments
// its outcome can change.
class TJudgeRequestReader {
 public:
  // Where the connection's bytes are appended as they come.
  std::string& Pending() { return FPending; }
  // The same outcome as ReadJudgeRequest(Pending()).
  JudgeRead Read();
  // Drops the `count` bytes of the request just answered.
  void Consume(std::size_t count);

 private:
  std::string FPending;
  // Bytes of FPending already looked at, and where its last unended line
  // starts.
  std::size_t FScanned = 0;
  std::size_t FLineStart = 0;
  // Nothing read since the last Consume: the bytes left may hold a whole
  // request already.
  bool FFresh = true;
};

// The page that echoes `request`, as it came from `remoteAddr`, in the
// request's format, ended by the check bytes when it carries a token.
std::string JudgePageBody(const JudgeRequest& request, std::string_view remoteAddr);

// The whole answer: status line, header lines and, unless the method was
// HEAD, the body. `date` is the Date header's value (RFC 9110 6.6.1), left
// out when empty.
std::string JudgeAnswer(const JudgeRequest& request, std::string_view remoteAddr,
                        std::string_view date = {});

// The answer to a refused request; it announces the close that follows.
std::string JudgeRefusalAnswer(int status, std::string_view date = {});

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", of the moment `when`.
std::string HttpDate(std::time_t when);
