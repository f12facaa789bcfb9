// The ways from the main window to the results window.
#include <QEvent>
#include <QMenu>
#include <QPlainTextEdit>

#include "app/mainwindow.h"
#include "app/resultsmodel.h"
#include "app/resultswindow.h"

namespace {

// Beside the settings file: the results window's size, place and column
// widths, which the settings file of the main window does not hold.
constexpr const char* kResultsStateFile = "results-window.ini";

}  // namespace

void TForm1::ShowResults() {
  if (FResultsWindow == nullptr) {
    FResultsWindow = new ResultsWindow(
        *FResults, FDialogs, QString::fromStdString(FSettingsFolder + kResultsStateFile), this);
  }
  FResultsWindow->show();
  FResultsWindow->raise();
  FResultsWindow->activateWindow();
}

void TForm1::Memo2Menu(const QPoint& at) {
  QMenu* menu = Memo2->createStandardContextMenu(at);
  menu->setObjectName(QStringLiteral("Memo2Menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addSeparator();
  QAction* results = menu->addAction(QStringLiteral("Results window"), this, &TForm1::ShowResults);
  results->setObjectName(QStringLiteral("ShowResults"));
  results->setShortcut(QKeySequence(QString::fromLatin1(kResultsShortcut)));
  menu->popup(Memo2->viewport()->mapToGlobal(at));
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Memo2->viewport() && event->type() == QEvent::MouseButtonDblClick) ShowResults();
  return QWidget::eventFilter(watched, event);
}
