// The window program as the quit test runs it: the window with its folder,
// wired to the quit signals as the program's own main wires it, a run
// started on the lines given, and "good" on standard output once the
// first good proxy is in the results box. Errors that would be boxes go to
// standard error, so nothing waits for an answer.
//
//   app_quitchild FOLDER LINES
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cstdio>

#include "app/dialogs.h"
#include "app/mainwindow.h"
#include "app/quitsignals.h"

namespace {

class PrintedDialogs final : public Dialogs {
 public:
  void Message(QWidget*, const QString& text) override { Print("message", text); }
  void Error(QWidget*, const QString& text) override { Print("error", text); }
  QStringList OpenFiles(QWidget*) override { return {}; }
  QString SaveFile(QWidget*, const QString&, const QString&) override { return {}; }
  void OpenUrl(const QUrl&) override {}

 private:
  static void Print(const char* kind, const QString& text) {
    std::fprintf(stderr, "%s: %s\n", kind, text.toLocal8Bit().constData());
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 3) return 2;
  PrintedDialogs dialogs;
  TForm1 form(std::string(argv[1]), dialogs);
  QuitOnRequest(form);
  form.show();

  auto* results = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo2"));
  bool told = false;
  QObject::connect(results, &QPlainTextEdit::textChanged, [&] {
    if (told || results->toPlainText().isEmpty()) return;
    told = true;
    std::fputs("good\n", stdout);
    std::fflush(stdout);
  });
  form.findChild<QRadioButton*>(QStringLiteral("rSOCKS5"))->click();
  form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"))
      ->setPlainText(QString::fromLocal8Bit(argv[2]));
  form.findChild<QPushButton*>(QStringLiteral("Button2"))->click();
  return app.exec();
}
