// List input: Load List, Parse and Clear. Each replaces the proxy box's
// whole text; a run in progress keeps working on its own copy of the lines.
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/boxtext.h"
#include "app/dialogs.h"
#include "app/main.h"
#include "common/scopeexit.h"
#include "files/proxylist.h"

namespace {

// Parse lets waiting events run this often, in lines, so that a list of a
// hundred thousand lines keeps the window painted without slowing it down.
constexpr int kParseLinesPerEventPass = 2000;

}  // namespace

void TForm1::Button1Click() {
  const QStringList chosen = FDialogs.OpenFiles(this);
  if (!chosen.isEmpty()) {
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(chosen.size()));
    for (const QString& path : chosen) paths.push_back(ToPath(path));
    try {
      // Every file is read before the box changes, so a file that can't be
      // read costs nothing of the list the operator had.
      const std::string merged = files::LoadList(paths);
      Memo1->setPlainText(FromStd(merged));
    } catch (const std::exception& failure) {
      // The box keeps its text and the focus stays where it was.
      FDialogs.Error(this, FromStd(failure.what()));
      return;
    }
  }
  Memo1->setFocus();
}

void TForm1::Button6Click() {
  // Events run between lines; a second click on Parse meanwhile would start
  // a parse inside this one and be overwritten by it, so it is refused.
  if (FParsing) return;
  FParsing = true;
  Button6->setEnabled(false);
  TScopeExit parseEnds([this]() noexcept {
    Button6->setEnabled(true);
    FParsing = false;
  });
  int linesSincePass = 0;
  const std::string result = files::ParseProxies(ToStd(Memo1->toPlainText()), [&linesSincePass] {
    if (++linesSincePass >= kParseLinesPerEventPass) {
      linesSincePass = 0;
      QCoreApplication::processEvents();
    }
  });
  Memo1->setPlainText(FromStd(result));
  Memo1->setFocus();
}

void TForm1::Button4Click() {
  Memo1->clear();
  Label5->setText(QStringLiteral("Checked: %1").arg(BoxLineCount(Memo1)));
  Memo1->setFocus();
}
