#include "app/resultrelay.h"

#include <QMetaObject>
#include <algorithm>
#include <iterator>
#include <utility>

ResultRelay::ResultRelay(QObject* parent) : QObject(parent) {}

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
  // Only what is still in hand asks for another turn: records that arrived
  // since the swap have posted a call of their own.
  if (Deliver() && FNext < FInHand.size())
    QMetaObject::invokeMethod(this, &ResultRelay::DeliverInTurns, Qt::QueuedConnection);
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
  if (!lines.isEmpty()) emit LinesArrived(lines);
  emit RecordsArrived(batch);
  return true;
}

void ResultRelay::Flush() {
  while (Deliver()) {
  }
}
