// The program's one window: the proxy box, the results box, the number
// boxes, the mode buttons, the counters and the buttons that start every
// operation. The window turns widget state into plain values, hands them to
// the check engine and the file library, and shows what comes back.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "engine/checktypes.h"
#include "files/filelocations.h"

class CheckRun;
class Dialogs;
class LinkLabel;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class ResultRelay;

class TForm1 final : public QWidget {
  Q_OBJECT
  Q_DISABLE_COPY(TForm1)

 public:
  // places: the program's folder and the folders of its settings file and
  // result files. dialogs must outlive the window. Loads the settings, so a
  // failure there is already shown through dialogs when this returns.
  TForm1(files::FileLocations places, Dialogs& dialogs, QWidget* parent = nullptr);
  // A program that keeps everything in programFolder (ending with a separator).
  TForm1(std::string programFolder, Dialogs& dialogs, QWidget* parent = nullptr);
  ~TForm1() override;

  const std::string& ProgramFolder() const { return FProgramFolder; }
  const std::string& SettingsPath() const { return FSettingsPath; }
  const std::string& ResultFolder() const { return FResultFolder; }
  // The state the check engine runs with.
  CheckMode Mode() const;
  int Attempts() const;
  const std::string& TestUrl() const;
  const std::string& Marker() const;
  const std::string& JudgeUrl() const;
  // 1 while a run is active or stopping (the Start/Stop button reads "Stop"
  // or "Stopping..."), else 0.
  int Button2Tag() const { return FButton2Tag; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private slots:
  void Button1Click();                 // Load List
  void Button2Click();                 // Start / Stop
  void Button3Click(QObject* sender);  // Save
  void Button4Click();                 // Clear
  void Button6Click();                 // Parse
  void Memo1Change();
  void Edit3Change();
  void rAllClick(int tag);
  void Label7Click();
  void Timer1Timer();
  void SaveFileTimer();
  void StopWaitTimer();
  void ResultLineArrived(const QString& line);

 private:
  void CreateControls();
  void SetTabOrder();
  void FormCreate();
  // True when the window may close.
  bool FormClose();
  void Start();
  // Cuts the run's fetches and returns at once; the window turns idle when
  // the workers have ended (StopFinished).
  void Stop();
  void StopFinished();
  // Writes the result files of the selected mode; throws FileError.
  void SaveResults();
  int SelectedMode() const;
  // Runs an event handler; a failure it raises ends it and is shown in an
  // error box, as the platform does for an uncaught failure.
  void Guarded(const std::function<void()>& handler);

  std::string FProgramFolder;
  std::string FSettingsFolder;
  std::string FSettingsPath;
  std::string FResultFolder;
  Dialogs& FDialogs;
  // The relay is declared before the run: the run holds it as its sink and
  // must be destroyed (stopping its workers) first.
  std::unique_ptr<ResultRelay> FRelay;
  std::unique_ptr<CheckRun> FRun;
  int FButton2Tag = 0;
  bool FParsing = false;
  bool FCentred = false;
  // A close came while the workers were still ending: it is done then.
  bool FCloseAfterStop = false;
  // A run has filled the good lists since the program started, so closing
  // has verdicts to save (and no result files are emptied without one).
  bool FRunStarted = false;
  // A settings failure met before the window existed, shown over it.
  std::string FStartupFailure;

  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPlainTextEdit* Memo2 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label8 = nullptr;
  QLabel* Label10 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QRadioButton* rAll = nullptr;
  QRadioButton* rHTTP = nullptr;
  QRadioButton* rSOCKS4 = nullptr;
  QRadioButton* rSOCKS5 = nullptr;
  QRadioButton* rSOCKS45 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label6 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button6 = nullptr;
  QPushButton* Button4 = nullptr;
  LinkLabel* Label7 = nullptr;
  QTimer* Timer1 = nullptr;
  QTimer* SaveFile = nullptr;
  QTimer* StopWait = nullptr;
};
