#pragma once

#include <string>

#include "engine/checktypes.h"
#include "engine/runstate.h"

class THTTPClient;

// Prepares a worker's client once, for its whole life.
void PrepareCheckClient(THTTPClient& client);

// Checks one proxy line in the mode in force when the check begins; each good
// verdict is appended to its good list and handed to the context's sink.
void CheckLine(CheckContext& context, THTTPClient& client, const std::string& line);

// Up to `Attempts` fetches of the test address through the proxy the client is
// pointed at; true when one was good (and recorded).
bool CheckKind(CheckContext& context, THTTPClient& client, const std::string& line, ProxyKind kind);
