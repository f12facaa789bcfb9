#include "app/quitsignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "app/mainwindow.h"

namespace {

constexpr std::array kQuitSignals{SIGTERM, SIGHUP, SIGINT};

// The handler may only do what is safe inside a signal: it writes the
// signal's number to a pipe, which the event loop reads.
std::array<int, 2> gPipe{-1, -1};

void OnQuitSignal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a signal the loop has not read: nothing lost.
  (void)::write(gPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  if (gPipe[0] >= 0) throw std::logic_error("the quit signals are caught already");
  if (::pipe2(gPipe.data(), O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("cannot make a pipe for the quit signals");
  FNotifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
  connect(FNotifier, &QSocketNotifier::activated, this, &QuitSignals::ReadSignals);
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kQuitSignals) sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal : kQuitSignals) sigaction(signal, &action, nullptr);
  // The notifier (deleted with this object) must not watch a closed pipe.
  FNotifier->setEnabled(false);
  for (int& fd : gPipe) {
    ::close(fd);
    fd = -1;
  }
}

void QuitSignals::ReadSignals() {
  unsigned char byte = 0;
  while (::read(gPipe[0], &byte, 1) == 1) emit Received(byte);
}

void QuitOnRequest(TForm1& form) {
  auto* watcher = new QuitSignals(&form);
  QObject::connect(watcher, &QuitSignals::Received, &form, &TForm1::Quit);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::connect(app, &QGuiApplication::commitDataRequest, &form,
                     [&form](QSessionManager&) { form.Quit(); });
  }
}
