// The judge server's request reader on arbitrary bytes: what any client
// may send. A read stays within the caps (an unfinished head never holds
// more than a head and a line, so the server's buffer is bounded); a
// refusal names one of the statuses the server answers; a finished head
// is no longer than the cap, and none of its beginnings reads as finished.
// The page written for a finished head reads back, through the check's
// judge page reader, as the address and every header line the client
// sent, in both formats, and its check header describes the body sent.
// The connection's reader, fed the same bytes in pieces the input also
// decides, gives after every piece what a read of everything so far
// gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/text.h"
#include "engine/check/judgepage.h"
#include "judge/judgerequest.h"
#include "net/http/judgecheck.h"
#include "net/netlimits.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kRemote = "192.0.2.1";

void Check(bool condition) {
  if (!condition) std::abort();
}

// The text format: names upper-cased, every character a variable name
// cannot hold read as "-"; values as their Latin-1 characters.
Headers AsText(const Headers& sent) {
  Headers out;
  for (const auto& [name, value] : sent) {
    std::string n;
    for (const char c : name) n.push_back(IsAsciiAlnum(c) ? UpperAscii(c) : '-');
    out.emplace_back(std::move(n), Latin1ToUtf8(value));
  }
  return out;
}

// The JSON format: one member per name, repeated names joined.
Headers AsJson(const Headers& sent) {
  Headers out;
  for (const auto& [name, value] : sent) {
    auto same = out.begin();
    while (same != out.end() && !EqualsNoCaseAscii(same->first, name)) ++same;
    if (same == out.end()) {
      out.emplace_back(name, Latin1ToUtf8(value));
    } else {
      same->second += ", " + Latin1ToUtf8(value);
    }
  }
  return out;
}

void CheckPage(JudgeRequest request, JudgeFormat format) {
  request.Format = format;
  const std::string body = JudgePageBody(request, kRemote);
  const JudgeEcho echo = ReadJudgePage(body);
  Check(echo.Parsed && !echo.CutAtNul);
  Check(echo.RemoteAddr == kRemote && echo.OtherAddrs.empty());
  Check(echo.Headers ==
        (format == JudgeFormat::Text ? AsText(request.Headers) : AsJson(request.Headers)));
  if (request.CheckToken.empty()) return;
  // The answer's head names the body that follows it.
  request.Method = "GET";
  const std::string answer = JudgeAnswer(request, kRemote);
  const std::size_t end = answer.find("\r\n\r\n");
  Check(end != std::string::npos && answer.substr(end + 4) == body);
  const std::string line = std::string(kJudgeCheckHeader) + ": ";
  const std::size_t at = answer.find(line);
  Check(at != std::string::npos && at < end);
  const std::size_t valueAt = at + line.size();
  const std::string value = answer.substr(valueAt, answer.find("\r\n", valueAt) - valueAt);
  Check(VerifyJudgeCheck(request.CheckToken, value, body) == JudgeCheckVerdict::Intact);
}

// The first byte decides the pieces' sizes (1 to 16 bytes, cycling).
void CheckPieces(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto seed = static_cast<unsigned char>(bytes.front());
  TJudgeRequestReader reader;
  std::size_t at = 0;
  for (unsigned round = 0; at < bytes.size(); ++round) {
    const std::size_t piece = 1 + (seed + round * 7u) % 16u;
    reader.Pending().append(bytes.substr(at, piece));
    at += piece;
    const JudgeRead read = reader.Read();
    const JudgeRead whole = ReadJudgeRequest(reader.Pending());
    Check(read.State == whole.State && read.Status == whole.Status &&
          read.Consumed == whole.Consumed);
    if (read.State == JudgeReadState::Complete) {
      // What is left after the answer is read from its start again.
      reader.Consume(read.Consumed);
      Check(reader.Read().State == ReadJudgeRequest(reader.Pending()).State);
    }
    if (read.State != JudgeReadState::Incomplete) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const JudgeRead read = ReadJudgeRequest(bytes);
  CheckPieces(bytes);
  switch (read.State) {
    case JudgeReadState::Incomplete:
      // A line's CR may have come without its LF yet.
      Check(size <= kJudgeMaxHeadSize + kJudgeMaxLineLength + 1);
      break;
    case JudgeReadState::Refused:
      Check(read.Status == 400 || read.Status == 404 || read.Status == 405 || read.Status == 414 ||
            read.Status == 431);
      break;
    case JudgeReadState::Complete: {
      Check(read.Consumed > 0 && read.Consumed <= size && read.Consumed <= kJudgeMaxHeadSize);
      Check(read.Request.Headers.size() <= kJudgeMaxHeaderCount);
      Check(read.Request.CheckToken.empty() || IsJudgeCheckToken(read.Request.CheckToken));
      for (const std::size_t cut : {read.Consumed - 1, read.Consumed / 2})
        Check(ReadJudgeRequest(bytes.substr(0, cut)).State == JudgeReadState::Incomplete);
      // Bytes after the head belong to the next request, not to this one.
      const JudgeRead alone = ReadJudgeRequest(bytes.substr(0, read.Consumed));
      Check(alone.State == JudgeReadState::Complete && alone.Consumed == read.Consumed &&
            alone.Request.Headers == read.Request.Headers);
      CheckPage(read.Request, JudgeFormat::Text);
      CheckPage(read.Request, JudgeFormat::Json);
      break;
    }
  }
  return 0;
}
