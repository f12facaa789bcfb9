// The program's one window: the proxy box, the results box, the number
// boxes, the mode buttons, the counters and the buttons that start every
// operation. The window turns widget state into plain values, hands them to
// the check engine and the file library, and shows what comes back.
#pragma once

#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runconfig.h"
#include "engine/check/checktypes.h"
#include "files/filelocations.h"
#include "files/sourcelist.h"
#include "geo/geodb.h"

class CheckRun;
class Dialogs;
class SourcesFetch;
class LinkLabel;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimer;
class ResultRelay;
class ResultsModel;
class ResultsWindow;

// The main window's caption.
inline constexpr const char* kCaption = "Zentrelix - HTTP, SOCKS4/5 Proxy Checker v1.6";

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

  // Files larger than this in all are loaded on a worker thread, and a box
  // of more lines than this is parsed, and read for a run, beside the event
  // loop; below it the work takes milliseconds and is done at once.
  static constexpr long long kBackgroundLoadBytes = 1 << 20;
  static constexpr int kBackgroundBoxLines = 50000;

  const std::string& ProgramFolder() const { return FProgramFolder; }
  const std::string& SettingsPath() const { return FSettingsPath; }
  const std::string& ResultFolder() const { return FResultFolder; }
  // The state the check engine runs with.
  CheckMode Mode() const;
  int Attempts() const;
  const std::string& TestUrl() const;
  const std::string& Marker() const;
  const std::string& JudgeUrl() const;
  // The records of the last run, good or not, as the results window shows
  // them.
  ResultsModel& Results() const { return *FResults; }
  // The engine behind the window, for the tests and the benchmarks.
  CheckRun& Run() const { return *FRun; }
  // The key that opens the results window from the main window.
  static constexpr const char* kResultsShortcut = "Ctrl+R";
  // 1 while a run is active or stopping (the Start/Stop button reads "Stop"
  // or "Stopping..."), else 0.
  int Button2Tag() const { return FButton2Tag; }

 public slots:
  // The program is asked to end (a signal, the end of the desktop's
  // login): the window closes as a close does, but nothing it meets on the
  // way (a save that fails) keeps it open or waits for the operator, since
  // no one may be there to answer; failures go to standard error. The
  // program's event loop ends with the window.
  void Quit();
  // Opens the results window beside this one, or raises it when it is open.
  void ShowResults();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // A double-click on the good box opens the results window.
  bool eventFilter(QObject* watched, QEvent* event) override;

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
  // Says once a run what its fetches without a proxy found: judges left
  // out, or why the run could not begin.
  void TellFindings();
  void SaveFileTimer();
  void StopWaitTimer();
  void ResultLinesArrived(const QString& lines);
  // The good box's own menu with the results window added.
  void Memo2Menu(const QPoint& at);
  // The proxy box's own menu with "Load from sources" added.
  void Memo1Menu(const QPoint& at);
  // Fills the proxy box as Load List does from the lists of the settings
  // file's [sources] section, fetched beside the event loop; the box stays
  // as it was when no source can be read. The report of every source is
  // shown in a message box at the end.
  void LoadFromSources();

 private:
  void CreateControls();
  void SetTabOrder();
  void FormCreate();
  // True when the window may close.
  bool FormClose();
  // A failure met while closing: an error box, or standard error once the
  // program is quitting. True when the close may go on all the same.
  bool CloseFailure(const std::exception& failure);
  void Start();
  // Cuts the run's fetches and returns at once; the window turns idle when
  // the workers have ended (StopFinished).
  void Stop();
  void StopFinished();
  // Writes the result files of the selected mode; throws FileError.
  void SaveResults();
  CheckMode SelectedMode() const;
  // The start of a run once the box's lines are in hand.
  void StartWith(std::vector<std::string> lines, RunConfig config);

  // Work on a big list goes beside the event loop: the files are read, the
  // text parsed and split on a worker thread, and the box is read and
  // filled a slice per event pass. Meanwhile the box is read-only and Load
  // List, Parse, Clear and Start take no click; Stop still does.
  bool ListBusy() const { return FListBusy; }
  void BeginListWork();
  void EndListWork();
  // Runs work on the worker thread; the function it returns then runs on
  // the window thread, unless the window has closed in between.
  void InBackground(std::function<std::function<void()>()> work);
  // The box's text as toPlainText() gives it, read in slices.
  void ReadBoxInSlices(std::function<void(QString)> then);
  // Replaces the box's text as setPlainText() does, in slices.
  void FillBoxInSlices(QString text, std::function<void()> then);
  struct BoxReading;
  struct BoxFilling;
  void ReadStep(const std::shared_ptr<BoxReading>& reading, unsigned job);
  void FillStep(const std::shared_ptr<BoxFilling>& filling, unsigned job);
  // Runs step after the events and timers waiting now. A queued call would
  // not: a timer that came due during one slice ran only after the next, so
  // the window stood still for two slices at a time.
  void NextSlice(std::function<void()> step);
  void LoadListInBackground(std::vector<std::string> paths);
  // Puts the text `work` gives, made beside the event loop, into the box
  // and then calls `filled` (when given); a failure leaves the box as it
  // was, runs `failed` (when given) and says why.
  void FillBoxFromBackground(std::function<std::string()> work, std::function<void()> filled = {},
                             std::function<void()> failed = {});
  // Says which loaded files a NUL ended early, and where, in one box.
  void ReportCuts(const std::vector<std::string>& cuts);
  void ParseInBackground();
  // Gives the box a new, empty document like its own and frees the old one
  // on another thread: freeing the blocks of a million lines takes longer
  // than the window may stand still.
  void EmptyBoxInBackground();
  // Runs an event handler; a failure it raises ends it and is shown in an
  // error box, as the platform does for an uncaught failure.
  void Guarded(const std::function<void()>& handler);

  std::string FProgramFolder;
  std::string FSettingsFolder;
  std::string FSettingsPath;
  // The settings file was past what one may hold and was not read.
  bool FSettingsRefused = false;
  std::string FResultFolder;
  Dialogs& FDialogs;
  // The relay is declared before the run: the run holds it as its sink and
  // must be destroyed (stopping its workers) first.
  std::unique_ptr<ResultRelay> FRelay;
  std::unique_ptr<CheckRun> FRun;
  // The country and AS databases of the settings file, opened at Start.
  std::shared_ptr<const geo::Places> FPlaces;
  ResultsModel* FResults = nullptr;
  // Made the first time it is asked for; a child window of this one.
  ResultsWindow* FResultsWindow = nullptr;
  // The next run as the settings file and the attempts box describe it; its
  // threads, timeout and mode are taken from their controls at Start.
  RunConfig FConfig;
  int FButton2Tag = 0;
  bool FParsing = false;
  bool FListBusy = false;
  // Raised by a close: slices and results of list work begun before it are
  // dropped.
  unsigned FListJob = 0;
  std::thread FListWorker;
  // Frees the documents the box has let go of.
  std::thread FDisposer;
  std::function<void()> FNextSlice;
  bool FCentred = false;
  // A close came while the workers were still ending: it is done then.
  bool FCloseAfterStop = false;
  // A run stopped before it ended by itself: the lines it never took.
  std::optional<int> FUntaken;
  // Quit was called: the close goes on whatever it meets.
  bool FQuitting = false;
  // A run has filled the good lists since the program started, so closing
  // has verdicts to save (and no result files are emptied without one).
  bool FRunStarted = false;
  // The findings of the run's start have been told.
  bool FFindingsTold = false;
  // A settings failure met before the window existed, shown over it.
  std::string FStartupFailure;
  // The [sources] section of the settings file, read at start-up.
  std::vector<files::ListSource> FSources;
  // The fetch of "Load from sources" while it runs, so that closing the
  // window cuts it instead of waiting out its timeouts.
  std::shared_ptr<SourcesFetch> FSourcesFetch;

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
  QTimer* SliceTimer = nullptr;
};
