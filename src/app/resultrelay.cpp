#include "app/resultrelay.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>

ResultRelay::ResultRelay(QObject* parent) : QObject(parent) {}

void ResultRelay::ResultLine(const std::string& line) {
  // The relay lives on the window thread, so the call is queued there.
  QMetaObject::invokeMethod(
      this, [this, text = QString::fromStdString(line)] { emit LineArrived(text); },
      Qt::QueuedConnection);
}

void ResultRelay::Flush() { QCoreApplication::sendPostedEvents(this, QEvent::MetaCall); }
