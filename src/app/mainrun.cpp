// The check run as the window drives it: Start, Stop, the progress timer,
// the result lines, and the saving of the good lists.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "app/boxtext.h"
#include "app/dialogs.h"
#include "app/main.h"
#include "app/resultrelay.h"
#include "engine/checkrun.h"
#include "files/intconv.h"
#include "files/resultfiles.h"
#include "files/textlines.h"

void TForm1::Button2Click() {
  if (FButton2Tag == 0) {
    Guarded([this] { Start(); });
  } else {
    Stop();
  }
}

void TForm1::Start() {
  if (BoxLineCount(Memo1) == 0) {
    FDialogs.Message(this, QStringLiteral("No Proxies For Check!!!"));
    Memo1->setFocus();
    return;
  }
  // Both boxes are read before anything changes: a text that is not an
  // integer throws here and nothing starts.
  const int threads = files::StrToInt(ToStd(Edit1->text()));
  const int timeoutMs = files::StrToInt(ToStd(Edit2->text()));

  Edit1->setEnabled(false);
  Edit2->setEnabled(false);
  Edit3->setEnabled(false);
  Timer1->start();
  SaveFile->start();
  // Lines a previous run handed over land before the box is cleared.
  FRelay->Flush();
  Memo2->clear();
  FRun->Start(files::SplitLines(ToStd(Memo1->toPlainText())), threads, timeoutMs);
  Button2->setText(QStringLiteral("Stop"));
  FButton2Tag = 1;
}

void TForm1::Stop() {
  // Waits for the fetch each worker has in flight; each is bounded by the
  // timeout, and no other click is handled meanwhile.
  FRun->Stop();
  Timer1->stop();
  Edit1->setEnabled(true);
  Edit2->setEnabled(true);
  Edit3->setEnabled(true);
  Button2->setText(QStringLiteral("Start"));
  FButton2Tag = 0;
  // The autosave timer stays on: its next tick saves once more and stops it.
}

void TForm1::Timer1Timer() {
  const RunProgress progress = FRun->Tick();
  const int boxLines = BoxLineCount(Memo1);
  if (progress.Cursor < 0) {
    // Every line has been taken, but the run lasts until the workers have
    // finished their last lines, so "Good: " goes on counting; at the end
    // every line the workers handed over is in the box before it is counted.
    if (progress.Ended) FRelay->Flush();
    Label5->setText(QStringLiteral("Checked: %1").arg(boxLines));
    Label6->setText(QStringLiteral("Good: %1").arg(BoxLineCount(Memo2)));
    Label9->setText(QStringLiteral("Threads: %1").arg(progress.Threads));
    if (progress.Ended && FButton2Tag == 1) Stop();
    return;
  }
  Label5->setText(QStringLiteral("Checked: %1").arg(boxLines - (progress.Cursor + 1)));
  Label6->setText(QStringLiteral("Good: %1").arg(BoxLineCount(Memo2)));
  Label9->setText(QStringLiteral("Threads: %1").arg(progress.Threads));
}

void TForm1::ResultLineArrived(const QString& line) { Memo2->appendPlainText(line); }

void TForm1::Button3Click(QObject* sender) {
  Guarded([this, sender] {
    // The mode selected now, not the mode of the last run.
    files::SaveResultFiles(FProgramFolder, SelectedMode(), [this](files::ResultFile file) {
      GoodLists lists = FRun->Snapshot();
      switch (file) {
        case files::ResultFile::Http:
          return std::move(lists.GoodHttp);
        case files::ResultFile::Socks4:
          return std::move(lists.GoodSocks4);
        case files::ResultFile::Socks5:
          break;
      }
      return std::move(lists.GoodSocks5);
    });
    if (sender == Button3) FDialogs.Message(this, QStringLiteral("OK! Saved"));
  });
}

void TForm1::SaveFileTimer() {
  // After a run has ended the results are saved once more, then the timer rests.
  if (FButton2Tag == 0) SaveFile->stop();
  Button3Click(SaveFile);
}
