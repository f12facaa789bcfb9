#pragma once
// The check of one proxy line: the fetches through it in each kind its mode
// asks for, and the verdict on each.
//
// Contract:
// - Called on any thread, one line at a time per client: a worker of a run
//   (engine/run/threads.h) or a checker of single proxies outside any run.
//   The client is borrowed: every line sets its timeouts, proxy and
//   credentials anew, so nothing of one line (its credentials above all)
//   reaches the next.
// - It reads its LineCheck and owns nothing else: many checks run at once
//   over one configuration and one JudgesFound (read only, but for the
//   turn of its NextJudge), and the pacer is theirs to make safe.
// - Each kind of the mode that the line allows gets one verdict (in the
//   SOCKS4/5 mode SOCKS4 only when SOCKS5 was not good), and CheckLine
//   returns them; what becomes of them (good lists, the sink, the reach
//   watch's hold) is the caller's. A line that breaks the rules of its
//   form is tried in no kind and gets a "bad-line" verdict in each kind of
//   the mode; a line of blanks gets none.
// - Every wait is bounded: each fetch by the client's exchange deadline
//   (check/checklimits.h) and its timeouts. Once the run is stopped
//   (Running cleared, the client aborted) the check ends within
//   milliseconds, the kinds left untried given "stopped".
// - A worker on a processor seat gives it up for every wait it makes
//   (common/processorseats.h).

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/runconfig.h"
#include "engine/check/checktypes.h"
#include "engine/check/fetchpacer.h"

class THTTPClient;
class TTCPBlockSocket;

// Prepares a worker's client once, for its whole life.
void PrepareCheckClient(THTTPClient& client);

// What the check of one line reads, inside a run or outside one: the
// configuration (its timeout, attempts, test address and marker, its
// certificate rules), the mode in force, what the fetches without a proxy
// found before the first line, the pacer of the fetches, the databases the
// records are located with (null: none), the flag whose clearing stops the
// check, and how long the calling thread has waited for a processor in
// nanoseconds (-1 when the system does not tell; null: not asked, and a
// timeout is always the proxy's).
struct LineCheck {
  const RunConfig& Config;
  CheckMode Mode = CheckMode::ALL;
  const JudgesFound& Found;
  FetchPacer& Pacer;
  const geo::Places* Places = nullptr;
  const std::atomic<bool>& Running;
  std::int64_t (*ProcessorWait)() = nullptr;
};

// The verdicts on one line, a record for each kind.
struct LineVerdicts {
  // The kinds found good, in the order they were tried.
  std::vector<CheckRecord> Good;
  // The kinds not good: tried, given the verdict of a connect that failed
  // in an earlier kind, or left untried by a stop.
  std::vector<CheckRecord> NotGood;
  // The line breaks the rules of its form: nothing was looked up or
  // connected, and NotGood says so for each kind of the mode.
  bool BadLine = false;
};

// Checks one proxy line in `check.Mode` with the kinds its form allows
// (engine/check/proxyline.h), and returns its verdicts; a blank line has none. A
// line put back after an outage with some kinds already good is checked
// again in `only` those kinds that failed (empty: every kind of the mode).
LineVerdicts CheckLine(const LineCheck& check, THTTPClient& client, const std::string& line,
                       std::span<const ProxyKind> only = {});

enum class KindResult {
  Good,
  NotGood,
  // Not good, and no attempt got a connection to the proxy at all.
  ProxyUnreached,
};

// Up to `Attempts` fetches of the test address (or of the judge) through the
// proxy the client is pointed at; `record` gets the verdict, good or not.
KindResult CheckKind(const LineCheck& check, THTTPClient& client, const std::string& line,
                     ProxyKind kind, CheckRecord& record);

// A direct connect to the host of the test address (the judge's, with
// one), as a probe of our own reach: true when it was made. Only a connect,
// so that a site counting its visitors sees no probe.
bool ProbeOwnReach(const RunConfig& config, TTCPBlockSocket& sock);

// Whether a run fetches without a proxy before its first line: with a
// judge, or with the integrity check.
bool NeedsProbeBeforeTheRun(const RunConfig& config);

// The fetches without a proxy before the first line, their findings into
// `found`: every judge (which answer, the operator's own address as each
// saw it, which are our own) and with the integrity check the test page.
// Refusal says why checks cannot go on, if they cannot. Ends early once
// `running` is cleared.
void FindJudges(const RunConfig& config, const std::atomic<bool>& running, THTTPClient& client,
                JudgesFound& found);
