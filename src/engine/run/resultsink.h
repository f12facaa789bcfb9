#pragma once

#include <string>

#include "engine/check/checktypes.h"

// Receives the verdicts of a run. Called on worker threads, many at once
// (and on the reach watch's thread, and with the verdicts still held when a
// run ends on the thread that ends it); it must hand what it gets over and
// return at once, since a worker never waits for its front end.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // The result line of a good verdict ("1.2.3.4:1080 - socks5").
  virtual void ResultLine(const std::string& line) = 0;
  // Each good verdict arrives here, once; a front end that wants no more
  // than the result line leaves this as it is.
  virtual void ResultRecord(const CheckRecord& record) { ResultLine(record.ResultLine()); }
  // Each kind of a line that was tried and not good, once, with its reason;
  // a line that breaks the rules of its form gives one for each kind of the
  // mode. A front end that shows only the good leaves this as it is.
  virtual void NotGoodRecord(const CheckRecord& record) { (void)record; }
  // With a judge, once a run, before any verdict: the operator's own
  // address as the judge saw it without a proxy; "" when the judge could
  // not be read (every anonymity level is then unknown).
  virtual void JudgeOrigin(const std::string& ownAddress) { (void)ownAddress; }
};
