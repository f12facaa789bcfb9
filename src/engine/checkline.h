#pragma once

#include <string>

#include "engine/checktypes.h"
#include "engine/runstate.h"

class THTTPClient;

// Prepares a worker's client once, for its whole life.
void PrepareCheckClient(THTTPClient& client);

// Checks one proxy line in the mode in force when the check begins, with the
// kinds its form allows (engine/proxyline.h); each good verdict is appended
// to its good list and handed to the context's sink as a record.
void CheckLine(CheckContext& context, THTTPClient& client, const std::string& line);

enum class KindResult {
  Good,
  NotGood,
  // Not good, and no attempt got a connection to the proxy at all.
  ProxyUnreached,
};

// Up to `Attempts` fetches of the test address (or of the judge) through the
// proxy the client is pointed at; a good one is recorded. Not good, the
// record handed to the sink is also left in notGood when one is given.
KindResult CheckKind(CheckContext& context, THTTPClient& client, const std::string& line,
                     ProxyKind kind, CheckRecord* notGood = nullptr);

// With a judge, before a worker checks its first line: the first worker of
// the run fetches the judge without a proxy to learn the operator's own
// address and hands it to the sink; the others wait until it has. False
// when the run was stopped meanwhile.
bool AwaitOwnAddress(CheckContext& context, THTTPClient& client);

// Wakes the workers waiting in AwaitOwnAddress once Running is cleared.
void WakeOwnAddressWaiters(CheckContext& context);
