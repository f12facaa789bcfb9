// The program's main block: the socket library first, then the window.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "app/dialogs.h"
#include "app/mainwindow.h"
#include "app/quitsignals.h"
#include "app/startup.h"
#include "common/version.h"
#include "engine/run/processlimits.h"
#include "files/filelocations.h"
#include "files/settings.h"
#include "net/socket/sockapi.h"

int main(int argc, char** argv) {
  // Answered before the toolkit starts, so that they work without a display.
  if (const std::optional<int> status = AnswerInfoArguments(argc, argv, stdout)) return *status;

  std::unique_ptr<TSocketLibraryScope> sockets;
  try {
    sockets = std::make_unique<TSocketLibraryScope>();
  } catch (const std::exception& failure) {
    QApplication app(argc, argv);
    std::fprintf(stderr, "%s\n", failure.what());
    QMessageBox::critical(nullptr, QString::fromLatin1(kProgramTitle),
                          QString::fromLocal8Bit(failure.what()));
    return 1;
  }
  // One socket per worker: a run with many workers needs more than the
  // stock limit of open files.
  RaiseOpenFileLimit();

  QApplication app(argc, argv);
  app.setApplicationName(QString::fromLatin1(kProgramTitle));
  app.setApplicationVersion(QString::fromLatin1(kZentrelixVersion));
  // Lets a desktop match the window to its desktop entry and icon.
  app.setDesktopFileName(QStringLiteral("zentrelix"));
  app.setWindowIcon(ProgramIcon());
  app.setFont(WindowFont());

  QtDialogs dialogs;
  TForm1 form(PrepareFiles(files::ProgramFolder(), files::ProcessEnvironment()), dialogs);
  QuitOnRequest(form);
  form.show();
  return app.exec();
}
