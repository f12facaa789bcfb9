// What a check run is asked to do, as one value: the mode, the workers, the
// timeout and attempts, the test address and marker, the certificate rules
// and the judge. The settings file fills it for both front ends (the command
// line's options on top), CheckRunConfig says what is wrong with it, and the
// run takes it whole when it starts. The mode, the kind and the good lists
// it speaks of are in common/proxykinds.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/proxykinds.h"

// The window's number boxes when the settings file names none.
inline constexpr int kDefaultThreads = 10;
inline constexpr int kDefaultTimeoutMs = 1000;
inline constexpr int kDefaultAttempts = 1;
// The command line checks big lists unattended, so it starts wider and waits
// longer for slow proxies than the window's boxes do.
inline constexpr int kCliDefaultThreads = 80;
inline constexpr int kCliDefaultTimeoutMs = 2500;
// How often a run's good lists are saved while it goes on, so that a killed
// run loses at most this much.
inline constexpr std::chrono::seconds kAutosaveInterval{15};

struct RunConfig {
  CheckMode Mode = CheckMode::ALL;
  int Threads = kDefaultThreads;
  int TimeoutMs = kDefaultTimeoutMs;
  int Attempts = kDefaultAttempts;  // per kind; below 1 counts as 1
  std::string TestUrl;              // fetched through each proxy
  std::string Marker;               // text a good answer's body must contain
  // For an "https" test address: certificates verified or not, and a PEM
  // file of certificate authorities trusted beside the system's ("" none).
  bool VerifyCert = true;
  std::string CAFile;
  // A judge page fetched in place of TestUrl ("" none): an echo in its
  // answer, not the marker, makes a fetch good. Several judges are
  // separated by blanks (JudgeUrls); the run spreads its fetches over those
  // that answer as judges when it starts.
  std::string JudgeUrl;
  // The test address's page is fetched once without a proxy when the run
  // starts, and a proxy that brings back any other body is not good. Suits
  // a page that is the same for every request.
  bool Integrity = false;
  // MaxMind DB files that tell where a proxy and its exit address are: the
  // country, and the network (AS); "" none.
  std::string GeoDb;
  std::string AsnDb;
  // A line whose proxy could not be connected to in one kind is not tried
  // in the others: their connect goes to the same address and port. True
  // tries every kind all the same.
  bool RetryDeadHosts = false;
};

// The judge addresses JudgeUrl holds, in its order.
std::vector<std::string> JudgeUrls(const RunConfig& config);
// The same for any text of blank-separated addresses.
std::vector<std::string> SplitJudgeUrls(std::string_view text);

// What stops a configuration from making a run worth starting, in the order
// it is looked for. Each front end words it for its own operator.
enum class RunConfigFault {
  // The window runs without workers until stopped, a run an operator may
  // start on purpose; the command line has no Stop to end it.
  ThreadsBelowOne,
  // 0 would leave every wait and connect without a limit, and a dropped SYN
  // would hold a worker, and the stopping, for minutes.
  TimeoutBelowOne,
  // Found now rather than as a failed handshake for every proxy.
  CAFileUnreadable,
  // Without a test address and a marker no proxy could ever be good. A
  // judge needs neither: its echo is what makes a fetch good.
  NoTestAddress,
  NoMarker,
};

// The command line's starting point: the defaults with its own threads and
// timeout.
inline RunConfig CommandLineDefaults() {
  RunConfig config;
  config.Threads = kCliDefaultThreads;
  config.TimeoutMs = kCliDefaultTimeoutMs;
  return config;
}

// Every fault of `config` in the order above; empty when it can run.
std::vector<RunConfigFault> CheckRunConfig(const RunConfig& config);
