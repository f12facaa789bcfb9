#pragma once
// The words of a verdict: the kind's names in result lines and records,
// the anonymity levels, the reasons a kind was not good, and CheckRecord,
// the verdict on one kind of one line.
//
// Contract:
// - Plain values with no thread of their own: a record is made by the
//   check on a worker thread and handed to the front end by value, whose it
//   then is.
// - The names (KindName, AnonymityName, FailReasonName) are written to the
//   result files and records: they are added to, never renamed.
// - A record's reason, status and error text never hold a credential; its
//   Line is the line as the queue held it, credentials and all, which only
//   the front ends mask for the screen (engine/check/proxyline.h).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/proxykinds.h"
#include "geo/geodb.h"

// " - socks5", " - socks4" or " - http": appended to the line in a result line.
std::string_view ResultSuffix(ProxyKind kind);
// "socks5", "socks4" or "http".
std::string_view KindName(ProxyKind kind);

// How much of the operator a proxy gives away, as a judge page sees it.
enum class Anonymity : std::uint8_t {
  Unknown,      // the judge, or the operator's own address, could not be read
  Transparent,  // the operator's own address reaches the judge
  Anonymous,    // it does not, but headers tell that a proxy was used
  Elite,        // neither
};
// "unknown", "transparent", "anonymous" or "elite".
std::string_view AnonymityName(Anonymity level);

// Why a kind of a line was not good: a small fixed set an operator can act
// on, written out by its name (FailReasonName) in the records of the command
// line. Its names are a public interface: add to them, never rename.
enum class FailReason : std::uint8_t {
  None,          // good
  BadLine,       // the line breaks the rules of its form; nothing was tried
  Refused,       // the proxy's port refused the connection
  Unreachable,   // the connect to the proxy timed out, had no route, or its name did not resolve
  Timeout,       // connected, but no complete answer came in time
  Closed,        // connected, but the proxy closed or reset the connection before a whole answer
  ProxyRefused,  // the proxy said no in its protocol: a SOCKS reply code, a status to CONNECT
  AuthRequired,  // the proxy asks for credentials the line does not hold
  AuthFailed,    // the proxy turned the line's credentials down
  TlsFailed,     // the secure layer to an "https" test address failed
  BadAnswer,     // an answer in no protocol spoken here, or one that breaks HTTP or its caps
  BadStatus,     // a whole answer with a status other than 200
  NoMarker,      // a 200 answer without the marker
  NoEcho,        // with a judge: a 200 answer that is no judge page
  Tampered,      // a 200 answer whose body is not what the site sent
  Stopped,       // the run was stopped before the kind had its verdict
};
// "bad-line", "refused", "unreachable", "timeout", "closed", "proxy-refused",
// "auth-required", "auth-failed", "tls-failed", "bad-answer", "bad-status",
// "no-marker", "no-echo", "tampered", "stopped"; "" for None.
std::string_view FailReasonName(FailReason reason);

// The verdict on one kind of one line, and what the fetch that decided it
// showed: for a good kind the fetch that proved it, for a kind not good the
// last attempt.
struct CheckRecord {
  std::string Line;  // as the queue held it, untrimmed
  ProxyKind Kind = ProxyKind::HTTP;
  // From the start of the connect to the proxy until the whole answer was
  // read, and until the first packet of the answer arrived.
  int LatencyMs = 0;
  int FirstByteMs = 0;
  int Attempt = 1;  // the attempt that succeeded, from 1
  // With a judge: the address the judge saw the request come from ("" when
  // its page named none) and the anonymity level.
  bool Judged = false;
  std::string ExitIp;
  Anonymity Level = Anonymity::Unknown;
  // The address the proxy's host stood for: the one the connect to the
  // proxy reached, or the host itself when it is an IP address and no
  // connect was made; "" otherwise. With the run's databases, where it and
  // the exit address are (empty fields for what they do not know).
  std::string EntryIp;
  geo::Place EntryPlace;
  geo::Place ExitPlace;
  // A front end's count of the good lines of the run that exit from this
  // record's exit address, this one included; 0 when not counted.
  int ExitShared = 0;
  // Not good: why, the status code behind it (the HTTP status of the answer
  // or of the answer to CONNECT, the SOCKS reply code; 0 none) and the
  // failure in words (a socket error number and text, the TLS failure).
  // Neither ever holds a credential.
  FailReason Reason = FailReason::None;
  int Status = 0;
  std::string Error;

  bool Good() const { return Reason == FailReason::None; }
  // The country the record is filed under: the exit's when known, else
  // the entry's.
  const std::string& Country() const {
    return ExitPlace.Country.empty() ? EntryPlace.Country : ExitPlace.Country;
  }
  // Whether the exit address is another than the entry address (a cascade
  // or a gateway); nothing when either is unknown.
  std::optional<bool> ExitsElsewhere() const;
  // The line followed by its kind's suffix.
  std::string ResultLine() const;
};

// A judge that answered as one when the run started.
struct JudgeSite {
  std::string Url;
  // The operator's own address as this judge saw it without a proxy; ""
  // when its echo named none.
  std::string OwnAddress;
  // Our own judge: every fetch carries a check token and its answer must
  // keep the check bytes, length and digest.
  bool Ours = false;
};

// What fetches without a proxy found before the first line is checked:
// which judges answer, the operator's own address as each saw it, and with
// the integrity check the test page as the site sends it. Every line's
// check is judged against them.
struct JudgesFound {
  // The first judge's finding, as the front ends are told it.
  std::string OwnAddress;
  std::vector<JudgeSite> Judges;
  // The judges left out, as the front ends may show them (no credentials).
  std::vector<std::string> Dropped;
  // Why the run could not begin ("" when it could): no judge answered, or
  // the integrity check found no page to compare with.
  std::string Refusal;
  // The test address is our own judge: its answers are checked as a
  // judge's are.
  bool TestIsOurs = false;
  // With the integrity check and a test address not ours: the body every
  // proxy must bring back.
  std::optional<std::string> TestPage;
  // Spreads the fetches over the judges; the checks that read the findings
  // turn it.
  mutable std::atomic<unsigned> NextJudge{0};
};
