// Carries the verdicts of a run from the worker threads to the window
// thread, in batches: a run of thousands of workers decides thousands of
// kinds a second, and one event each would keep the window busy with events
// alone.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engine/run/resultsink.h"

class ResultRelay final : public QObject, public ResultSink {
  Q_OBJECT
  Q_DISABLE_COPY(ResultRelay)

 public:
  // The most records one event pass takes; more wait for the next, so the
  // window turns between batches however fast they come.
  static constexpr std::size_t kBatchRecords = 2048;
  // Batches follow each other at least this far apart while records keep
  // coming: each one costs the window a layout and a paint of its boxes and
  // table, and a window that turns at once for every few records spends on
  // painting the processor time the workers need.
  static constexpr std::chrono::milliseconds kLeastGap{25};

  explicit ResultRelay(QObject* parent = nullptr);

  // Worker threads: each queues its verdict and returns at once; a worker
  // never waits for the window.
  void ResultLine(const std::string& line) override;
  void ResultRecord(const CheckRecord& record) override;
  void NotGoodRecord(const CheckRecord& record) override;

  // Window thread: delivers every verdict queued so far, so that a new run
  // can clear the results without an old one landing after it.
  void Flush();

 signals:
  // The result lines of the batch's good records, one a line, in the order
  // they were found.
  void LinesArrived(const QString& lines);
  // The receiver may take the records (they are not used after it).
  void RecordsArrived(std::vector<CheckRecord>& records);

 private:
  void Queue(const CheckRecord& record);
  // One batch; false when there was none.
  bool Deliver();
  // Records not delivered yet, in hand or still with the workers.
  std::size_t Waiting();
  // One batch now and the next in a later event pass, until none is left.
  void DeliverInTurns();

  // The workers' lock is held for a push or a swap, never longer: at
  // thousands of workers a holder may wait long for the processor, and the
  // window thread must not wait with it.
  std::mutex FLock;
  std::vector<CheckRecord> FPending;  // guarded by FLock
  bool FPosted = false;               // guarded by FLock: a delivery is on its way
  // Window thread: taken from FPending, delivered from FNext on.
  std::vector<CheckRecord> FInHand;
  std::size_t FNext = 0;
  // Window thread: when the last batch went, and the turn put off until
  // kLeastGap after it.
  QElapsedTimer FLastBatch;
  QTimer FLater;
};
