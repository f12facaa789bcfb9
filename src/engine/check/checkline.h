#pragma once

#include <string>

#include "engine/check/checktypes.h"
#include "engine/run/runstate.h"

class THTTPClient;
class TTCPBlockSocket;

// Prepares a worker's client once, for its whole life.
void PrepareCheckClient(THTTPClient& client);

// Checks one proxy line in the mode in force when the check begins, with the
// kinds its form allows (engine/check/proxyline.h); each good verdict is appended
// to its good list and handed to the context's sink as a record.
void CheckLine(CheckContext& context, THTTPClient& client, const std::string& line);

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
