#include "app/resultrelay.h"

#include <QMetaObject>
#include <algorithm>
#include <iterator>

ResultRelay::ResultRelay(QObject* parent) : QObject(parent) {}

void ResultRelay::ResultLine(const std::string& line) {
  // Only a sink that takes no records gets bare lines; the signal crosses
  // to the window thread as a queued call.
  emit LinesArrived(QString::fromStdString(line));
}

void ResultRelay::ResultRecord(const CheckRecord& record) { Queue(record); }

void ResultRelay::NotGoodRecord(const CheckRecord& record) { Queue(record); }

void ResultRelay::Queue(const CheckRecord& record) {
  {
    const std::lock_guard<std::mutex> lock(FLock);
    FPending.push_back(record);
    if (FPosted) return;
    FPosted = true;
  }
  // The relay lives on the window thread, so the call is queued there; one
  // call carries every record that arrives before it runs.
  QMetaObject::invokeMethod(this, &ResultRelay::DeliverInTurns, Qt::QueuedConnection);
}

void ResultRelay::DeliverInTurns() {
  if (Deliver())
    QMetaObject::invokeMethod(this, &ResultRelay::DeliverInTurns, Qt::QueuedConnection);
}

bool ResultRelay::Deliver() {
  std::vector<CheckRecord> batch;
  bool more = false;
  {
    const std::lock_guard<std::mutex> lock(FLock);
    if (FPending.size() <= kBatchRecords) {
      batch.swap(FPending);
    } else {
      const auto end = FPending.begin() + static_cast<std::ptrdiff_t>(kBatchRecords);
      batch.assign(std::make_move_iterator(FPending.begin()), std::make_move_iterator(end));
      FPending.erase(FPending.begin(), end);
      more = true;
    }
    FPosted = more;
  }
  if (batch.empty()) return false;
  QString lines;
  for (const CheckRecord& record : batch) {
    if (!record.Good()) continue;
    if (!lines.isEmpty()) lines += QLatin1Char('\n');
    lines += QString::fromStdString(record.ResultLine());
  }
  if (!lines.isEmpty()) emit LinesArrived(lines);
  emit RecordsArrived(batch);
  return more;
}

void ResultRelay::Flush() {
  while (Deliver()) {
  }
}
