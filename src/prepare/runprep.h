// The preparation of one run, the same for the window and the command line:
// the configuration checked (CheckRunConfig), the addresses the run would
// fetch checked, the country and AS databases looked up (passing over what
// another user could have planted) and opened. It has no words of its own
// for a refusal: a RunPrepFault says what stops the run and each front end
// words it for its operator.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runconfig.h"
#include "geo/geodb.h"

// Why `url` cannot be fetched as the test address or a judge, "" when it
// can: it must be an http:// or https:// URL that names a host (and a port
// from 1 to 65535 when it gives one).
std::string WebAddressFault(std::string_view url);

// What stops a run before it starts, in the order it is looked for.
struct RunPrepFault {
  enum class Kind {
    Config,       // CheckRunConfig's fault, in Config
    TestAddress,  // the test address in Address cannot be fetched: Reason
    Judge,        // the judge in Address cannot be fetched: Reason
    Database,     // a database cannot be opened: Reason, its path included
  };
  Kind What = Kind::Config;
  RunConfigFault Config = RunConfigFault::ThreadsBelowOne;
  // As configured, credentials and all: the front end shows it masked.
  std::string Address;
  std::string Reason;
};

struct RunPrep;

// What differs between the front ends' runs.
struct RunPrepRules {
  // The test address is checked even beside a judge (which the run fetches
  // in its place): the operator named it for this run.
  bool TestAddressNamed = false;
  // A run without workers goes ahead: the window's lasts until Stop.
  bool WorkersMayBeNone = false;
  // The front end's own checks, made once the configuration and its
  // addresses are sound and the databases found, before they are opened;
  // what they throw goes to the caller of PrepareRun.
  std::function<void(const RunPrep&)> OwnChecks;
};

// A run ready to start, or the fault that stops it.
struct RunPrep {
  // The configuration given, with the database files the search found in
  // place of empty settings.
  RunConfig Config;
  // The database folders and files the search passed over, and why: each
  // once, for the operator.
  std::vector<std::string> PassedOver;
  // The country and AS databases, opened; null without either.
  std::shared_ptr<const geo::Places> Places;
  // Set: the run must not start. PassedOver holds what the search saw when
  // the fault is the database's.
  std::optional<RunPrepFault> Fault;
};

// Prepares a run of `config`. Opens the databases anew at each call, so
// that one replaced since the last run is read as it is now.
RunPrep PrepareRun(RunConfig config, const RunPrepRules& rules = {});
