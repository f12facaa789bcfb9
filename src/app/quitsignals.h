// Ends the window as a close does when the system or the desktop asks the
// program to quit: SIGTERM (a kill, a shutdown), SIGHUP (the terminal or
// the login went away), SIGINT (Ctrl-C in the terminal it was started
// from), and the desktop's request to save before the end of a login. The
// run's fetches are cut, the results and the settings are saved as a close
// saves them, and the program ends.
#pragma once

#include <QObject>

class QSocketNotifier;
class TForm1;

class QuitSignals final : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY(QuitSignals)

 public:
  // Catches the signals for the life of this object; one may exist at a
  // time, since a signal's handler is the whole process's.
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;

 signals:
  void Received(int signal);

 private:
  void ReadSignals();

  QSocketNotifier* FNotifier = nullptr;
};

// Wires the signals above and the desktop's save request to form's quit,
// for the life of form.
void QuitOnRequest(TForm1& form);
