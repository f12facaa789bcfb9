#include "app/mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <array>
#include <cstdio>
#include <utility>

#include "app/boxtext.h"
#include "app/dialogs.h"
#include "app/linklabel.h"
#include "app/resultrelay.h"
#include "app/resultsmodel.h"
#include "app/startup.h"
#include "common/processorseats.h"
#include "engine/run/checkrun.h"
#include "files/errors.h"
#include "files/settings.h"
#include "sources/sources.h"

namespace {

constexpr const char* kLinkText = "Zentrelix project, 2026";
constexpr int kClientWidth = 447;
constexpr int kClientHeight = 295;
constexpr int kProgressMs = 100;
constexpr int kStopWaitMs = 10;

template <typename W>
W* Place(W* widget, const char* name, int left, int top, int width, int height) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

// A label sized to its text, as an auto-sized label is; only its place is fixed.
QLabel* PlaceLabel(QWidget* parent, const char* name, const char* text, int left, int top) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(left, top);
  label->adjustSize();
  return label;
}

// A label whose text grows during a run: wide enough for any count.
QLabel* PlaceCounter(QWidget* parent, const char* name, const char* text, int left, int top) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  return Place(label, name, left, top, 140, 13);
}

QLineEdit* PlaceNumberBox(QWidget* parent, const char* name, const char* text, int left, int top,
                          int width) {
  auto* box = Place(new QLineEdit(QString::fromLatin1(text), parent), name, left, top, width, 21);
  // Typing admits digits only; a text set from the settings file is shown as
  // it is, and judged where it is read.
  box->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), box));
  return box;
}

QPlainTextEdit* PlaceMemo(QWidget* parent, const char* name, int left, int top, int width,
                          int height) {
  auto* memo = Place(new QPlainTextEdit(parent), name, left, top, width, height);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  memo->setTabChangesFocus(true);
  return memo;
}

}  // namespace

TForm1::TForm1(files::FileLocations places, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent),
      FProgramFolder(std::move(places.programFolder)),
      FSettingsFolder(std::move(places.settingsFolder)),
      FResultFolder(std::move(places.resultFolder)),
      FDialogs(dialogs),
      FRelay(std::make_unique<ResultRelay>()) {
  FRun = std::make_unique<CheckRun>(*FRelay);
  // The window's thread must answer within milliseconds beside thousands
  // of workers, which on a machine of few processors it cannot while they
  // all take one whenever they wake.
  FRun->SetProcessorSeats(ProcessorSeatsForThisMachine());
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromLatin1(kCaption));
  setWindowIcon(ProgramIcon());
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFont(WindowFont());
  setFixedSize(kClientWidth, kClientHeight);
  CreateControls();
  SetTabOrder();
  FResults = new ResultsModel(this);
  connect(FRelay.get(), &ResultRelay::LinesArrived, this, &TForm1::ResultLinesArrived);
  connect(FRelay.get(), &ResultRelay::RecordsArrived, FResults, &ResultsModel::Append);
  FormCreate();
}

TForm1::TForm1(std::string programFolder, Dialogs& dialogs, QWidget* parent)
    : TForm1(files::PortableLocations(programFolder), dialogs, parent) {}

// The run's destructor stops any run left active, before the relay goes.
// What the list worker hands back after this is dropped with the window.
TForm1::~TForm1() {
  if (FSourcesFetch) FSourcesFetch->Abort();
  if (FListWorker.joinable()) FListWorker.join();
  if (FDisposer.joinable()) FDisposer.join();
}

void TForm1::CreateControls() {
  Label1 = PlaceLabel(this, "Label1", "Proxy Parser, Dub rem list", 8, 5);
  Label2 = PlaceLabel(this, "Label2", "GOOD Proxy list", 194, 5);

  Memo1 = PlaceMemo(this, "Memo1", 4, 24, 184, 226);
  connect(Memo1, &QPlainTextEdit::textChanged, this, &TForm1::Memo1Change);
  Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(Memo1, &QWidget::customContextMenuRequested, this, &TForm1::Memo1Menu);
  Memo2 = PlaceMemo(this, "Memo2", 191, 24, 248, 97);
  Memo2->setReadOnly(true);
  // The results window opens from the good box: its menu, a double-click,
  // and a key anywhere in this window.
  Memo2->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(Memo2, &QWidget::customContextMenuRequested, this, &TForm1::Memo2Menu);
  Memo2->viewport()->installEventFilter(this);
  auto* showResults = new QShortcut(QKeySequence(QString::fromLatin1(kResultsShortcut)), this);
  connect(showResults, &QShortcut::activated, this, &TForm1::ShowResults);

  GroupBox1 = Place(new QGroupBox(this), "GroupBox1", 191, 125, 120, 94);
  Label3 = PlaceLabel(GroupBox1, "Label3", "Threads", 3, 9);
  Label8 = PlaceLabel(GroupBox1, "Label8", "Timeout", 57, 9);
  Label10 = PlaceLabel(GroupBox1, "Label10", "Count error:", 3, 63);
  Edit1 = PlaceNumberBox(GroupBox1, "Edit1", "80", 8, 28, 43);
  Edit2 = PlaceNumberBox(GroupBox1, "Edit2", "2500", 57, 28, 54);
  Edit3 = PlaceNumberBox(GroupBox1, "Edit3", "1", 72, 63, 35);
  connect(Edit3, &QLineEdit::textChanged, this, &TForm1::Edit3Change);

  GroupBox2 = Place(new QGroupBox(this), "GroupBox2", 315, 125, 124, 94);
  // rSOCKS45 shares the first row with rAll and is created after it, so it
  // lies over the free right part of rAll's area.
  struct ModeButton {
    QRadioButton** field;
    const char* name;
    const char* caption;
    int left, top;
    CheckMode tag;
  };
  const std::array<ModeButton, 5> modes{{
      {&rAll, "rAll", "ALL", 3, 3, CheckMode::ALL},
      {&rHTTP, "rHTTP", "HTTP", 3, 26, CheckMode::HTTP},
      {&rSOCKS4, "rSOCKS4", "SOCKS4", 3, 49, CheckMode::SOCKS4},
      {&rSOCKS5, "rSOCKS5", "SOCKS5", 3, 72, CheckMode::SOCKS5},
      {&rSOCKS45, "rSOCKS45", "SOCKS(4/5)", 43, 3, CheckMode::SOCKS45},
  }};
  for (const ModeButton& mode : modes) {
    auto* button = Place(new QRadioButton(QString::fromLatin1(mode.caption), GroupBox2), mode.name,
                         mode.left, mode.top, 113, 17);
    const int tag = static_cast<int>(mode.tag);
    button->setProperty("Tag", tag);
    connect(button, &QRadioButton::clicked, this, [this, tag] { rAllClick(tag); });
    *mode.field = button;
  }
  rAll->setChecked(true);

  Label4 = PlaceCounter(this, "Label4", "Proxy count: 0", 194, 225);
  Label5 = PlaceCounter(this, "Label5", "Checked: 0", 194, 244);
  Label9 = PlaceCounter(this, "Label9", "Threads: 0", 194, 259);
  Label6 = PlaceCounter(this, "Label6", "Good: 0", 194, 274);

  Button2 = Place(new QPushButton(QStringLiteral("Start"), this), "Button2", 340, 225, 99, 25);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  Button3 = Place(new QPushButton(QStringLiteral("Save"), this), "Button3", 340, 252, 99, 25);
  connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(Button3); });
  Button1 = Place(new QPushButton(QStringLiteral("Load List"), this), "Button1", 4, 263, 69, 25);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  Button6 = Place(new QPushButton(QStringLiteral("Parse"), this), "Button6", 79, 263, 54, 25);
  connect(Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
  Button4 = Place(new QPushButton(QStringLiteral("Clear"), this), "Button4", 139, 263, 49, 25);
  connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);

  // Docked to the bottom edge over the whole width, its text at the right end.
  Label7 = Place(new LinkLabel(QString::fromLatin1(kLinkText), this), "Label7", 0,
                 kClientHeight - 13, kClientWidth, 13);
  Label7->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  connect(Label7, &LinkLabel::clicked, this, &TForm1::Label7Click);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(kProgressMs);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
  SaveFile = new QTimer(this);
  SaveFile->setObjectName(QStringLiteral("SaveFile"));
  SaveFile->setInterval(kAutosaveInterval);
  connect(SaveFile, &QTimer::timeout, this, &TForm1::SaveFileTimer);
  // Looks, while a Stop lasts, whether the cut workers have ended.
  StopWait = new QTimer(this);
  StopWait->setObjectName(QStringLiteral("StopWait"));
  StopWait->setInterval(kStopWaitMs);
  connect(StopWait, &QTimer::timeout, this, &TForm1::StopWaitTimer);
  // Runs the next slice of work on a big list (NextSlice).
  SliceTimer = new QTimer(this);
  SliceTimer->setObjectName(QStringLiteral("SliceTimer"));
  SliceTimer->setSingleShot(true);
  SliceTimer->setInterval(0);
  connect(SliceTimer, &QTimer::timeout, this, [this] {
    const std::function<void()> step = std::move(FNextSlice);
    FNextSlice = nullptr;
    if (step) step();
  });
}

void TForm1::SetTabOrder() {
  // Button1, Memo2, GroupBox1 (Edit1, Edit2, Edit3), Button2, Button3,
  // Button4, Button6, Memo1, GroupBox2 (the mode buttons).
  QWidget* const order[] = {Button1, Memo2, Edit1, Edit2, Edit3,   Button2, Button3, Button4,
                            Button6, Memo1, rAll,  rHTTP, rSOCKS4, rSOCKS5, rSOCKS45};
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void TForm1::showEvent(QShowEvent* event) {
  if (!FCentred) {
    FCentred = true;
    if (const QScreen* desktop = screen()) {
      QRect place = frameGeometry();
      place.moveCenter(desktop->availableGeometry().center());
      move(place.topLeft());
    }
    if (!FStartupFailure.empty()) {
      // Once the window is on screen, so that the box stands over it.
      QTimer::singleShot(0, this, [this] {
        const std::string failure = std::move(FStartupFailure);
        FStartupFailure.clear();
        FDialogs.Error(this, FromStd(failure));
      });
    }
  }
  QWidget::showEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (FormClose()) {
    // List work still under way would change a box no one sees any more.
    if (FListBusy) {
      ++FListJob;
      EndListWork();
      // A fetch of sources goes with its progress box.
      if (FSourcesFetch) FSourcesFetch->Abort();
      if (auto* progress = findChild<QProgressDialog*>(QStringLiteral("SourcesProgress")))
        progress->close();
    }
    event->accept();
    if (FQuitting) QCoreApplication::exit(0);
  } else {
    event->ignore();
  }
}

void TForm1::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& failure) {
    FDialogs.Error(this, FromStd(failure.what()));
  }
}

CheckMode TForm1::Mode() const { return FRun->Mode(); }
int TForm1::Attempts() const { return FConfig.Attempts; }
const std::string& TForm1::TestUrl() const { return FConfig.TestUrl; }
const std::string& TForm1::Marker() const { return FConfig.Marker; }
const std::string& TForm1::JudgeUrl() const { return FConfig.JudgeUrl; }

CheckMode TForm1::SelectedMode() const {
  for (const QRadioButton* button : {rAll, rHTTP, rSOCKS4, rSOCKS5, rSOCKS45}) {
    if (button->isChecked()) return static_cast<CheckMode>(button->property("Tag").toInt());
  }
  return CheckMode::ALL;
}

void TForm1::FormCreate() {
  FSettingsPath = files::SettingsPath(FSettingsFolder);
  // The loading writes a selected mode back to the file, as a click would.
  const files::SettingsLoad load = files::LoadSettings(FSettingsPath, true);
  const files::Settings& settings = load.settings;
  Edit1->setText(FromStd(settings.threads));
  Edit2->setText(FromStd(settings.timeout));
  {
    // The reading below is what Edit3Change would do with this text; the
    // loading has done it already, and reported a failure in load.failure.
    const QSignalBlocker quiet(Edit3);
    Edit3->setText(FromStd(settings.error));
  }
  FConfig = settings.run;
  const int tag = static_cast<int>(FConfig.Mode);
  for (QRadioButton* button : {rAll, rHTTP, rSOCKS4, rSOCKS5, rSOCKS45}) {
    if (button->property("Tag").toInt() == tag) button->setChecked(true);
  }
  FRun->SetMode(FConfig.Mode);
  FSources = settings.sources;
  FSettingsRefused = load.refused;
  // Shown when the window appears: before that a box would stand alone.
  FStartupFailure = load.failure;
}

bool TForm1::FormClose() {
  if (FButton2Tag == 1) {
    Stop();
    if (FButton2Tag == 1) {
      // The workers are ending; the close is done when they have.
      FCloseAfterStop = true;
      return false;
    }
  }
  if (FRunStarted) {
    // As the autosave does: verdicts found since its last tick are not lost.
    try {
      SaveResults();
    } catch (const std::exception& failure) {
      if (!CloseFailure(failure)) return false;
    }
  }
  // A settings file too large to be read is left as it is: every write to
  // it is refused, and a close that waited for one would never end.
  if (FSettingsRefused) return true;
  try {
    files::CreateFolder(FSettingsFolder);
    files::SaveSetup(FSettingsPath, ToStd(Edit1->text()), ToStd(Edit2->text()),
                     ToStd(Edit3->text()));
  } catch (const std::exception& failure) {
    // The window stays open and usable; a later close tries again.
    if (!CloseFailure(failure)) return false;
  }
  return true;
}

bool TForm1::CloseFailure(const std::exception& failure) {
  if (FQuitting) {
    std::fprintf(stderr, "%s: %s\n", kProgramTitle, failure.what());
    return true;
  }
  FDialogs.Error(this, FromStd(failure.what()));
  return false;
}

void TForm1::Quit() {
  if (FQuitting) return;
  FQuitting = true;
  close();
}

void TForm1::Memo1Change() {
  Label4->setText(QStringLiteral("Proxy count: %1").arg(BoxLineCount(Memo1)));
}

void TForm1::Edit3Change() {
  Guarded([this] {
    const QString text = Edit3->text();
    const files::AttemptsReading reading = files::ReadAttempts(ToStd(text));
    const QString corrected = FromStd(reading.text);
    if (corrected != text) {
      Edit3->setText(corrected);  // runs this handler again with the new text
      return;
    }
    FConfig.Attempts = reading.attempts;
  });
}

void TForm1::rAllClick(int tag) {
  // The mode changes first and stays changed even when the file can't be written.
  const auto mode = static_cast<CheckMode>(tag);
  FRun->SetMode(mode);
  Guarded([this, mode] {
    files::CreateFolder(FSettingsFolder);
    files::SaveCheckMode(FSettingsPath, mode);
  });
}

void TForm1::Label7Click() {
  const QUrl page = HomePageUrl(FProgramFolder);
  if (page.isValid()) FDialogs.OpenUrl(page);
}
