#include "app/resultrelay.h"

#include <QMetaObject>
#include <algorithm>
#include <iterator>
#include <utility>

ResultRelay::ResultRelay(QObject* parent) : QObject(parent) {
  FLater.setSingleShot(true);
  connect(&FLater, &QTimer::timeout, this, &ResultRelay::DeliverInTurns);
}

void ResultRelay::ResultLine(const std::string& line) {
  // Only a sink that takes no records gets bare lines; the signal crosses
  // to the window thread as a queued call.
  emit LinesArrived(QString::fromStdString(line));
}

void ResultRelay::ResultRecord(const CheckRecord& record) { Queue(record); }

void ResultRelay::NotGoodRecord(const CheckRecord& record) { Queue(record); }

void ResultRelay::Queue(const CheckRecord& record) {
  CheckRecord copy = record;  // made before the lock is taken
  {
    const std::lock_guard<std::mutex> lock(FLock);
    FPending.push_back(std::move(copy));
    if (FPosted) return;
    FPosted = true;
  }
  // The relay lives on the window thread, so the call is queued there; one
  // call carries every record that arrives before it runs.
  QMetaObject::invokeMethod(this, &ResultRelay::DeliverInTurns, Qt::QueuedConnection);
}

void ResultRelay::DeliverInTurns() {
  // A turn put off already looks at everything waiting when it comes.
  if (FLater.isActive()) return;
  const std::size_t waiting = Waiting();
  if (waiting == 0) return;
  const qint64 since = FLastBatch.isValid() ? FLastBatch.elapsed() : kLeastGap.count();
  if (since < kLeastGap.count() && waiting < kBatchRecords) {
    // A whole batch goes at once, so that a burst (the lines held for a
    // probe, handed over together) is not left behind.
    FLater.start(static_cast<int>(kLeastGap.count() - since));
    return;
  }
  Deliver();
  // What is still waiting gets a turn of its own: records that came since
  // the swap may have posted a call that found the turn put off.
  if (Waiting() > 0)
    QMetaObject::invokeMethod(this, &ResultRelay::DeliverInTurns, Qt::QueuedConnection);
}

std::size_t ResultRelay::Waiting() {
  const std::lock_guard<std::mutex> lock(FLock);
  return FInHand.size() - FNext + FPending.size();
}

bool ResultRelay::Deliver() {
  if (FNext >= FInHand.size()) {
    FInHand.clear();
    FNext = 0;
    const std::lock_guard<std::mutex> lock(FLock);
    FInHand.swap(FPending);
    FPosted = false;
  }
  if (FInHand.empty()) return false;
  const std::size_t end = std::min(FInHand.size(), FNext + kBatchRecords);
  std::vector<CheckRecord> batch(
      std::make_move_iterator(FInHand.begin() + static_cast<std::ptrdiff_t>(FNext)),
      std::make_move_iterator(FInHand.begin() + static_cast<std::ptrdiff_t>(end)));
  FNext = end;
  QString lines;
  for (const CheckRecord& record : batch) {
    if (!record.Good()) continue;
    if (!lines.isEmpty()) lines += QLatin1Char('\n');
    lines += QString::fromStdString(record.ResultLine());
  }
  FLastBatch.start();
  if (!lines.isEmpty()) emit LinesArrived(lines);
  emit RecordsArrived(batch);
  return true;
}

void ResultRelay::Flush() {
  FLater.stop();
  while (Deliver()) {
  }
}
