// The program's main block: the socket library first, then the window.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <memory>
#include <exception>

#include "app/dialogs.h"
#include "app/main.h"
#include "app/startup.h"
#include "engine/processlimits.h"
#include "files/settings.h"
#include "net/socket/sockapi.h"

int main(int argc, char** argv) {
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
  app.setFont(WindowFont());

  const std::string folder = files::ProgramFolder();
  EnsureSettingsFile(folder);

  QtDialogs dialogs;
  TForm1 form(folder, dialogs);
  form.show();
  return app.exec();
}
