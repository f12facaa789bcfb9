#pragma once
// The check of one proxy line: the fetches through it in each kind its mode
// asks for, and the verdict on each.
//
// Contract:
// - Called on a worker thread of a run (engine/run/threads.h), one line at
//   a time per worker, with the worker's own THTTPClient. The client is
//   borrowed: every line sets its timeouts, proxy and credentials anew, so
//   nothing of one line (its credentials above all) reaches the next.
// - It owns nothing of the run, and many workers check lines at once: the
//   good lists and the queue are touched under the context's QueueLock,
//   the probe's findings under its own lock or after Known; the reach watch
//   and the gate are safe from any thread, and the sink is the front end's
//   to make so.
// - Each kind of the mode that the line allows gets one verdict (in the
//   SOCKS4/5 mode SOCKS4 only when SOCKS5 was not good): a good one is
//   appended to its good list and handed to the sink (ResultRecord); one
//   not good is handed over (NotGoodRecord) at the end of the line, unless
//   the reach watch holds the line while our own reach is in doubt. A line
//   that breaks the rules of its form is tried in no kind and gets a
//   "bad-line" verdict in each kind of the mode; a line of blanks gets none.
// - Every wait is bounded: each fetch by the client's exchange deadline
//   (check/checklimits.h) and its timeouts. Once the run is stopped
//   (Running cleared, the client aborted) the check ends within
//   milliseconds, the kinds left untried given "stopped".
// - A worker on a processor seat gives it up for every wait it makes
//   (common/processorseats.h).

#include <span>
#include <string>

#include "common/runconfig.h"
#include "engine/check/checktypes.h"
#include "engine/run/checkcontext.h"

class THTTPClient;
class TTCPBlockSocket;

// Prepares a worker's client once, for its whole life.
void PrepareCheckClient(THTTPClient& client);

// Checks one proxy line in the mode in force when the check begins, with the
// kinds its form allows (engine/check/proxyline.h); each good verdict is appended
// to its good list and handed to the context's sink as a record. A line put
// back after an outage with some kinds already good is checked again in
// `only` those kinds that failed (empty: every kind of the mode).
void CheckLine(CheckContext& context, THTTPClient& client, const std::string& line,
               std::span<const ProxyKind> only = {});

enum class KindResult {
  Good,
  NotGood,
  // Not good, and no attempt got a connection to the proxy at all.
  ProxyUnreached,
};

// Up to `Attempts` fetches of the test address (or of the judge) through the
// proxy the client is pointed at; a good one is recorded and handed to the
// sink. Not good, its record is left in notGood for the caller to hand over.
KindResult CheckKind(CheckContext& context, THTTPClient& client, const std::string& line,
                     ProxyKind kind, CheckRecord& notGood);

// A direct connect to the host of the run's test address (the judge's, with
// one), as a probe of our own reach: true when it was made. Only a connect,
// so that a site counting its visitors sees no probe.
bool ProbeOwnReach(const RunState& state, TTCPBlockSocket& sock);

// Whether the run fetches without a proxy before its first line: with a
// judge, or with the integrity check.
bool NeedsProbeBeforeTheRun(const RunConfig& config);

// Before a worker checks its first line: the first worker of the run
// fetches every judge without a proxy (which answer, the operator's own
// address as each saw it, which are our own) and with the integrity check
// the test page, into context.Probe, and hands the first judge's finding
// to the sink; the others wait until it has. False when the run was
// stopped meanwhile, or cannot go on (context.Probe.Refusal says why).
bool AwaitProbeBeforeTheRun(CheckContext& context, THTTPClient& client);

// Wakes the workers waiting in AwaitProbeBeforeTheRun once Running is
// cleared.
void WakeProbeWaiters(CheckContext& context);
