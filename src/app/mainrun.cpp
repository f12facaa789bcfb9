// The check run as the window drives it: Start, Stop, the progress timer,
// the result lines, and the saving of the good lists.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/boxtext.h"
#include "app/dialogs.h"
#include "app/mainwindow.h"
#include "app/resultrelay.h"
#include "app/resultsmodel.h"
#include "common/text.h"
#include "engine/check/judge.h"
#include "engine/run/checkrun.h"
#include "files/errors.h"
#include "files/intconv.h"
#include "files/resultfiles.h"
#include "files/settings.h"
#include "net/http/textutil.h"
#include "prepare/runprep.h"

namespace {

std::string EmptySettingMessage(const char* what, std::string_view key,
                                const std::string& settingsPath) {
  return std::string(what) + ": " + std::string(key) + " in the [" +
         std::string(files::kSectionCheck) + "] section of " + files::FullPath(settingsPath) +
         " is empty";
}

// The window's words for what stops a configuration, naming what the
// operator has to change.
std::string ConfigRefusalText(RunConfigFault fault, const RunConfig& config,
                              const std::string& settingsPath) {
  switch (fault) {
    case RunConfigFault::ThreadsBelowOne:
      // Let through by the window's rules: a run without workers, which
      // lasts until Stop.
      break;
    case RunConfigFault::TimeoutBelowOne:
      return "Timeout must be at least 1 millisecond (it is " + std::to_string(config.TimeoutMs) +
             ")";
    case RunConfigFault::CAFileUnreadable:
      return "Cannot read the CA file " + config.CAFile + ": " + std::string(files::kKeyCaFile) +
             " in the [" + std::string(files::kSectionCheck) + "] section of " +
             files::FullPath(settingsPath);
    case RunConfigFault::NoTestAddress:
      return EmptySettingMessage("No test address", files::kKeyCiteUrl, settingsPath);
    case RunConfigFault::NoMarker:
      return EmptySettingMessage("No marker text", files::kKeyCiteUrlData, settingsPath);
  }
  return {};
}

// "The test address 'ftp://x' is not an http:// or https:// URL: cite_url
// in the [check] section of ...", the address without its credentials.
std::string AddressRefusalText(const char* what, const RunPrepFault& fault, std::string_view key,
                               const std::string& settingsPath) {
  return std::string(what) + " '" + UrlWithoutCredentials(fault.Address) + "' " + fault.Reason +
         ": " + std::string(key) + " in the [" + std::string(files::kSectionCheck) +
         "] section of " + files::FullPath(settingsPath);
}

// The window's words for what stops the preparation of a run.
std::string RefusalText(const RunPrepFault& fault, const RunConfig& config,
                        const std::string& settingsPath) {
  switch (fault.What) {
    case RunPrepFault::Kind::Config:
      return ConfigRefusalText(fault.Config, config, settingsPath);
    case RunPrepFault::Kind::TestAddress:
      return AddressRefusalText("The test address", fault, files::kKeyCiteUrl, settingsPath);
    case RunPrepFault::Kind::Judge:
      return AddressRefusalText("The judge", fault, files::kKeyJudgeUrl, settingsPath);
    case RunPrepFault::Kind::Database:
      return fault.Reason + " (" + files::FullPath(settingsPath) + ")";
  }
  return {};
}

}  // namespace

void TForm1::Button2Click() {
  if (FButton2Tag == 0) {
    if (FListBusy) return;
    Guarded([this] { Start(); });
  } else if (!FRun->Stopping()) {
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
  RunConfig config = FConfig;
  config.Threads = files::StrToInt(ToStd(Edit1->text()));
  config.TimeoutMs = files::StrToInt(ToStd(Edit2->text()));
  // The databases are opened at each start, so that one replaced meanwhile
  // is read anew; one that can't be opened stops the start with its reason.
  FPlaces.reset();
  RunPrepRules rules;
  rules.WorkersMayBeNone = true;
  RunPrep prep = PrepareRun(std::move(config), rules);
  if (!prep.PassedOver.empty()) {
    QString told;
    for (const std::string& note : prep.PassedOver) {
      QString line = FromStd(note);
      line[0] = line[0].toUpper();
      told += (told.isEmpty() ? QString() : QStringLiteral("\n")) + line;
    }
    FDialogs.Message(this, told);
  }
  if (prep.Fault) throw std::runtime_error(RefusalText(*prep.Fault, prep.Config, FSettingsPath));
  FPlaces = std::move(prep.Places);
  config = std::move(prep.Config);

  if (Memo1->document()->blockCount() <= kBackgroundBoxLines) {
    StartWith(SplitLines(ToStd(Memo1->toPlainText())), config);
    return;
  }
  // A big box is read a slice per event pass and split on the worker
  // thread; the run starts when its lines are in hand.
  BeginListWork();
  ReadBoxInSlices([this, config](QString text) {
    auto source = std::make_shared<QString>(std::move(text));
    InBackground([this, source, config]() -> std::function<void()> {
      auto lines = std::make_shared<std::vector<std::string>>(SplitLines(ToStd(*source)));
      source->clear();
      return [this, lines, config] {
        EndListWork();
        Guarded([&] { StartWith(std::move(*lines), config); });
      };
    });
  });
}

void TForm1::StartWith(std::vector<std::string> lines, RunConfig config) {
  // The mode in force now: a button clicked while a big box was being read
  // counts.
  config.Mode = FRun->Mode();
  // Lines a previous run handed over land before the box is cleared.
  FRelay->Flush();
  Memo2->clear();
  FResults->BeginRun(!config.JudgeUrl.empty(), FPlaces != nullptr);
  FRun->SetPlaces(FPlaces);
  FRun->Start(std::move(lines), config);
  // The run is over already: the window stays idle and says why.
  if (const int error = FRun->StartError())
    throw std::runtime_error("Cannot start the check: the system refused a thread (" +
                             std::string(std::strerror(error)) + ")");
  Edit1->setEnabled(false);
  Edit2->setEnabled(false);
  Edit3->setEnabled(false);
  Timer1->start();
  SaveFile->start();
  FRunStarted = true;
  FFindingsTold = false;
  Button2->setText(QStringLiteral("Stop"));
  FButton2Tag = 1;
  // Said once a run, once it is under way: the box holds up no worker.
  if (IsPlainHttpJudge(config.JudgeUrl)) {
    QString warning = FromStd(std::string(PlainHttpJudgeWarning()));
    warning[0] = warning[0].toUpper();
    FDialogs.Message(this, warning);
  }
}

void TForm1::Stop() {
  // The fetches in flight are cut, not waited for: the window thread never
  // waits on the network. The workers end within milliseconds; until then
  // the button says so and takes no click, so no Start can overlap them.
  // With no worker alive there is nothing to wait for; otherwise the
  // button shows the stopping until the timer below sees it done.
  const bool workersAlive = FRun->LiveWorkers() > 0;
  // A run that has ended by itself took every line.
  const bool early = FRun->Active();
  FRun->RequestStop();
  Timer1->stop();
  FUntaken.reset();
  if (early) FUntaken = FRun->Tick().Cursor + 1;
  if (!workersAlive && FRun->FinishStop()) {
    StopFinished();
    return;
  }
  Button2->setText(QStringLiteral("Stopping..."));
  Button2->setEnabled(false);
  StopWait->start();
}

void TForm1::StopWaitTimer() {
  // A worker past its test of Running as the stop came may still take a
  // line: counted until the last has ended.
  if (FUntaken) FUntaken = FRun->Tick().Cursor + 1;
  if (!FRun->FinishStop()) return;
  StopWait->stop();
  StopFinished();
}

void TForm1::StopFinished() {
  Edit1->setEnabled(true);
  Edit2->setEnabled(true);
  Edit3->setEnabled(true);
  Button2->setText(QStringLiteral("Start"));
  Button2->setEnabled(true);
  FButton2Tag = 0;
  FResults->EndRun(FUntaken);
  // The autosave timer stays on: its next tick saves once more and stops it.
  if (FCloseAfterStop) {
    FCloseAfterStop = false;
    close();
  }
}

void TForm1::Timer1Timer() {
  const RunProgress progress = FRun->Tick();
  // At the end every line the workers handed over is in the box before it
  // is counted.
  if (progress.Ended) FRelay->Flush();
  FResults->SetOwnReach(progress.OwnReachLost, progress.Rechecked, progress.OurSideFailures);
  FResults->SetProgress(progress.Taken(), progress.Threads, progress.QueueSize);
  // The caption tells an operator who looks away while no line is taken.
  const QString caption =
      progress.OwnReachLost && !progress.Ended
          ? QStringLiteral("%1 - %2").arg(QString::fromLatin1(kCaption),
                                          QString::fromLatin1(kOwnReachLostText))
          : QString::fromLatin1(kCaption);
  if (windowTitle() != caption) setWindowTitle(caption);
  // The run's own count of lines taken: the box may have been edited or
  // cleared since Start.
  Label5->setText(QStringLiteral("Checked: %1").arg(progress.Taken()));
  Label6->setText(QStringLiteral("Good: %1").arg(BoxLineCount(Memo2)));
  Label9->setText(QStringLiteral("Threads: %1").arg(progress.Threads));
  if (!FFindingsTold) TellFindings();
  if (progress.Ended && FButton2Tag == 1) Stop();
}

void TForm1::TellFindings() {
  const ProbeFindings findings = FRun->Findings();
  if (!findings.Known) return;
  FFindingsTold = true;
  if (!findings.Refusal.empty()) {
    // Nothing was checked: the files of the last run stay as they are,
    // and closing has nothing to save either.
    SaveFile->stop();
    FRunStarted = false;
    FDialogs.Error(this,
                   QStringLiteral("Cannot start the check: %1").arg(FromStd(findings.Refusal)));
    return;
  }
  for (const std::string& judge : findings.DroppedJudges) {
    FDialogs.Message(
        this,
        QStringLiteral("The judge %1 did not answer as a judge without a proxy and is left out")
            .arg(FromStd(judge)));
  }
}

void TForm1::ResultLinesArrived(const QString& lines) { Memo2->appendPlainText(lines); }

void TForm1::SaveResults() {
  // An installed program makes its data folder at the first save; a
  // folder that can't be made is reported by the file's own write.
  files::CreateFolder(FResultFolder);
  // The mode selected now, not the mode of the last run.
  files::SaveResultFiles(FResultFolder, SelectedMode(), [this](ProxyKind kind) {
    GoodLists lists = FRun->Snapshot();
    return std::move(lists.List(kind));
  });
}

void TForm1::Button3Click(QObject* sender) {
  Guarded([this, sender] {
    SaveResults();
    if (sender == Button3) FDialogs.Message(this, QStringLiteral("OK! Saved"));
  });
}

void TForm1::SaveFileTimer() {
  if (FRun->Probing()) return;
  // After a run has ended the results are saved once more, then the timer rests.
  if (FButton2Tag == 0) SaveFile->stop();
  Button3Click(SaveFile);
}
