// Carries result lines from the worker threads to the window thread.
#pragma once

#include <QObject>
#include <QString>
#include <string>

#include "engine/runstate.h"

class ResultRelay final : public QObject, public ResultSink {
  Q_OBJECT
  Q_DISABLE_COPY(ResultRelay)

 public:
  explicit ResultRelay(QObject* parent = nullptr);

  // Worker thread: posts the line to the window thread and returns at once;
  // a worker never waits for the window.
  void ResultLine(const std::string& line) override;

  // Window thread: delivers every line posted so far, so that a new run can
  // clear the results box without an old line landing after it.
  void Flush();

 signals:
  void LineArrived(const QString& line);
};
