#include "app/resultswindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "app/dialogs.h"
#include "app/placement.h"
#include "app/resultsmodel.h"
#include "app/wording.h"
#include "common/text.h"
#include "engine/check/proxyline.h"
#include "engine/run/checkrun.h"
#include "files/wholefile.h"
#include "geo/geodb.h"

namespace {

constexpr int kDefaultWidth = 900;
constexpr int kDefaultHeight = 480;

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The export formats as the menu, the save dialog and its suggested name
// know them.
struct ExportChoice {
  OutputFormat Format;
  const char* Name;
  const char* FileFilter;
  const char* SuggestedName;
};

// Name also goes into the menu actions' object names, such as ExportCSV. The last entry doubles as
// the fallback of ChoiceOf.
constexpr std::array<ExportChoice, 3> kExportChoices{{
    {OutputFormat::Csv, "CSV", "CSV (*.csv)", "results.csv"},
    {OutputFormat::Json, "JSON", "JSON Lines (*.json *.jsonl)", "results.json"},
    {OutputFormat::Text, "Text", "Text (*.txt)", "results.txt"},
}};

// The reference points into the constant table and stays valid for the whole program. A format
// without an entry gets the last one, plain text.
const ExportChoice& ChoiceOf(OutputFormat format) {
  for (const ExportChoice& choice : kExportChoices)
    if (choice.Format == format) return choice;
  return kExportChoices.back();
}

}  // namespace

// The order matters: the table in CreateControls needs the filter, the first ShowSummary and
// ShowProgress need their labels, and RestoreState needs a table header that already has its
// columns. Both are shown once by hand because the model may already hold a run whose signals went
// out before this window existed. Model and dialogs are held by reference and must outlive the
// window.
ResultsWindow::ResultsWindow(ResultsModel& model, Dialogs& dialogs, QString statePath,
                             QWidget* parent)
    : QWidget(parent, Qt::Window),
      FModel(model),
      FDialogs(dialogs),
      FStatePath(std::move(statePath)) {
  setObjectName(QStringLiteral("ResultsWindow"));
  setWindowTitle(QStringLiteral("Zentrelix results"));
  FFilter = new ResultsFilter(model, this);
  CreateControls();
  connect(&FModel, &ResultsModel::SummaryChanged, this, &ResultsWindow::ShowSummary);
  connect(&FModel, &ResultsModel::ProgressChanged, this, &ResultsWindow::ShowProgress);
  ShowSummary();
  ShowProgress();
  RestoreState();
}

// The program may end with the window open: it is then destroyed, not closed.
ResultsWindow::~ResultsWindow() {
  // When QWidget's own destructor hides the window, the hideEvent of this class is no longer
  // reached, so a visible window has to save here. One that was hidden before has saved already.
  if (isVisible()) SaveState();
}

void ResultsWindow::CreateControls() {
  const auto combo = [this](const char* name, std::initializer_list<const char*> items) {
    auto* box = new QComboBox(this);
    box->setObjectName(QString::fromLatin1(name));
    for (const char* item : items) box->addItem(QString::fromLatin1(item));
    connect(box, &QComboBox::currentIndexChanged, this, &ResultsWindow::ApplyFilters);
    return box;
  };
  StatusFilter = combo("StatusFilter", {"Good and not good", "Good", "Not good"});
  KindFilter = combo("KindFilter", {"Every kind", "socks5", "socks4", "http"});
  AnonymityFilter =
      combo("AnonymityFilter", {"Any anonymity", "elite", "anonymous", "transparent", "unknown"});
  CountryFilter = new QLineEdit(this);
  CountryFilter->setObjectName(QStringLiteral("CountryFilter"));
  CountryFilter->setPlaceholderText(QStringLiteral("Countries: DE,NL"));
  CountryFilter->setClearButtonEnabled(true);
  connect(CountryFilter, &QLineEdit::textChanged, this, &ResultsWindow::ApplyFilters);
  TextFilter = new QLineEdit(this);
  TextFilter->setObjectName(QStringLiteral("TextFilter"));
  TextFilter->setPlaceholderText(QStringLiteral("Filter text"));
  TextFilter->setClearButtonEnabled(true);
  connect(TextFilter, &QLineEdit::textChanged, this, &ResultsWindow::ApplyFilters);
  ShowCredentials = new QCheckBox(QStringLiteral("Show credentials"), this);
  ShowCredentials->setObjectName(QStringLiteral("ShowCredentials"));
  connect(ShowCredentials, &QCheckBox::toggled, this, [this](bool show) {
    FModel.SetShowCredentials(show);
    ApplyFilters();
  });
  ExportButton = new QPushButton(QStringLiteral("Export..."), this);
  ExportButton->setObjectName(QStringLiteral("ExportButton"));
  auto* exportMenu = new QMenu(ExportButton);
  for (const ExportChoice& choice : kExportChoices) {
    QAction* action =
        exportMenu->addAction(QStringLiteral("%1...").arg(QString::fromLatin1(choice.Name)));
    action->setObjectName(QStringLiteral("Export%1").arg(QString::fromLatin1(choice.Name)));
    connect(action, &QAction::triggered, this,
            [this, format = choice.Format] { ExportVisible(format); });
  }
  ExportButton->setMenu(exportMenu);

  ResultsTable = new QTableView(this);
  ResultsTable->setObjectName(QStringLiteral("ResultsTable"));
  ResultsTable->setModel(FFilter);
  ResultsTable->setSortingEnabled(true);
  ResultsTable->sortByColumn(-1, Qt::AscendingOrder);
  ResultsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  ResultsTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ResultsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ResultsTable->setWordWrap(false);
  ResultsTable->verticalHeader()->setVisible(false);
  // Rows of one height: the view then never measures a row's text, which
  // at a hundred thousand rows would be the window's whole work.
  ResultsTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  ResultsTable->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  ResultsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  ResultsTable->horizontalHeader()->setStretchLastSection(true);
  // Widths for what each column holds; the last takes what is left.
  for (int column = 0; column < FModel.columnCount(); ++column) {
    const RecordField* field = ResultsModel::ColumnField(column);
    if (field != nullptr && field->Width > 0) ResultsTable->setColumnWidth(column, field->Width);
  }
  ResultsTable->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ResultsTable, &QWidget::customContextMenuRequested, this, &ResultsWindow::ShowTableMenu);
  // Ctrl+C copies result lines, as the good box gives them.
  auto* copy = new QAction(this);
  copy->setShortcut(QKeySequence::Copy);
  copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(copy, &QAction::triggered, this, [this] { CopySelected(RowsAs::ResultLines); });
  ResultsTable->addAction(copy);

  Summary = new QLabel(this);
  Summary->setObjectName(QStringLiteral("Summary"));
  Summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
  RunProgress = new QProgressBar(this);
  RunProgress->setObjectName(QStringLiteral("RunProgress"));
  Pace = new QLabel(this);
  Pace->setObjectName(QStringLiteral("Pace"));

  auto* filters = new QHBoxLayout;
  filters->addWidget(StatusFilter);
  filters->addWidget(KindFilter);
  filters->addWidget(AnonymityFilter);
  filters->addWidget(CountryFilter);
  filters->addWidget(TextFilter, 1);
  filters->addWidget(ShowCredentials);
  filters->addWidget(ExportButton);
  auto* progress = new QHBoxLayout;
  progress->addWidget(RunProgress, 1);
  progress->addWidget(Pace);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(filters);
  layout->addWidget(ResultsTable, 1);
  layout->addWidget(Summary);
  layout->addLayout(progress);
}

// One slot serves all the filter controls, so it reads every one of them whichever changed.
void ResultsWindow::ApplyFilters() {
  // The cast relies on the items standing in the order Any, Good, NotGood.
  FFilter->SetStatus(static_cast<ResultsFilter::StatusFilter>(StatusFilter->currentIndex()));
  static constexpr ProxyKind kKinds[] = {ProxyKind::SOCKS5, ProxyKind::SOCKS4, ProxyKind::HTTP};
  const int kind = KindFilter->currentIndex();
  // Item 0 means no filter, so the array starts one later: item 2, "socks4", is kKinds[1].
  FFilter->SetKind(kind > 0 ? std::optional(kKinds[kind - 1]) : std::nullopt);
  static constexpr Anonymity kLevels[] = {Anonymity::Elite, Anonymity::Anonymous,
                                          Anonymity::Transparent, Anonymity::Unknown};
  // The same shift applies here: item 3, "transparent", is kLevels[2].
  const int level = AnonymityFilter->currentIndex();
  FFilter->SetAnonymity(level > 0 ? std::optional(kLevels[level - 1]) : std::nullopt);
  // An empty list lets every country through.
  FFilter->SetCountries(geo::CountryList(CountryFilter->text().toStdString()));
  FFilter->SetText(TextFilter->text());
}

void ResultsWindow::ShowSummary() { Summary->setText(FModel.SummaryText()); }

QString ResultsWindow::PaceText(const ResultsModel::Pace& pace) {
  if (pace.Running && pace.OwnReachLost) return QString::fromLatin1(kOwnReachLostText);
  QString text = Counted(static_cast<long long>(pace.LinesPerSecond + 0.5), "line/s", "lines/s");
  if (pace.Running && pace.SecondsLeft >= 0) {
    text += QStringLiteral(", %1 left").arg(Text(FormatDuration(pace.SecondsLeft)));
  } else if (!pace.Running && pace.Untaken) {
    text += QStringLiteral(", stopped, ") +
            (*pace.Untaken > 0
                 ? Counted(*pace.Untaken, "line", "lines") + QStringLiteral(" never taken")
                 : QStringLiteral("every line taken"));
  } else if (!pace.Running && pace.QueueSize > 0) {
    text += QStringLiteral(", done");
  }
  if (pace.Rechecked > 0) text += QStringLiteral(", %1 checked again").arg(pace.Rechecked);
  if (pace.OurSideFailures > 0)
    text += QStringLiteral(", ") + Counted(pace.OurSideFailures, "fetch", "fetches") +
            QStringLiteral(" again (our side short)");
  return text;
}

void ResultsWindow::ShowProgress() {
  const ResultsModel::Pace& pace = FModel.Progress();
  RunProgress->setRange(0, std::max(pace.QueueSize, 1));
  RunProgress->setValue(std::min(pace.Done, std::max(pace.QueueSize, 1)));
  Pace->setText(PaceText(pace));
}

void ResultsWindow::ShowTableMenu(const QPoint& at) {
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("ResultsMenu"));
  // popup returns at once, so the menu cannot live on the stack; it deletes itself when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The selection is checked once, as the menu opens, and the copy actions are greyed out when it
  // is empty.
  const bool selected = !SelectedRows().empty();
  const auto add = [&](const char* name, const char* text, auto then) {
    QAction* action = menu->addAction(QString::fromLatin1(text));
    action->setObjectName(QString::fromLatin1(name));
    action->setEnabled(selected);
    connect(action, &QAction::triggered, this, then);
  };
  add("CopyResultLines", "Copy as result lines", [this] { CopySelected(RowsAs::ResultLines); });
  add("CopyUrls", "Copy as URLs", [this] { CopySelected(RowsAs::Urls); });
  add("CopyCsv", "Copy as CSV", [this] { CopySelected(RowsAs::Csv); });
  menu->addSeparator();
  // These are the export button's own actions. addActions does not take ownership, so they survive
  // the deletion of this menu.
  menu->addActions(ExportButton->menu()->actions());
  // For a scrolling view the position comes in viewport coordinates; mapping it from the table
  // itself would shift the menu by the header.
  menu->popup(ResultsTable->viewport()->mapToGlobal(at));
}

// Qt does not promise the selected rows in screen order, so the screen rows are sorted before they
// are mapped. Selecting row 4 and then row 1 gives the model rows behind 1 and 4, in that order,
// and those numbers need not ascend.
std::vector<int> ResultsWindow::SelectedRows() const {
  std::vector<int> shown;
  for (const QModelIndex& index : ResultsTable->selectionModel()->selectedRows())
    shown.push_back(index.row());
  std::sort(shown.begin(), shown.end());
  std::vector<int> rows;
  rows.reserve(shown.size());
  for (const int row : shown) rows.push_back(FFilter->mapToSource(FFilter->index(row, 0)).row());
  return rows;
}

std::string ResultsWindow::RecordsText(const std::vector<int>& rows, OutputFormat format) const {
  std::string text;
  // Every field the command line writes of a run with every verdict.
  const bool judged = FModel.Judged();
  const bool located = FModel.Located();
  if (format == OutputFormat::Csv) text = CsvHeader(judged, true, located) + "\n";
  for (const int row : rows)
    text += FormatRecord(FModel.RecordAsWritten(row), format, judged, true, located) + "\n";
  return text;
}

QString ResultsWindow::RowsText(const std::vector<int>& rows, RowsAs form) const {
  switch (form) {
    case RowsAs::ResultLines:
      return Text(RecordsText(rows, OutputFormat::Text));
    case RowsAs::Csv:
      return Text(RecordsText(rows, OutputFormat::Csv));
    // URLs are no record format, so this case leaves the switch and is built below.
    case RowsAs::Urls:
      break;
  }
  // A line no URL can hold (one the check refused) is left out.
  std::string text;
  for (const int row : rows) {
    const CheckRecord& record = FModel.Record(row);
    if (const auto url = ProxyUrl(record.Line, record.Kind)) text += *url + "\n";
  }
  return Text(text);
}

void ResultsWindow::CopySelected(RowsAs form) {
  const std::vector<int> rows = SelectedRows();
  // Ctrl+C arrives here even with nothing selected; returning early keeps what the clipboard
  // already holds.
  if (rows.empty()) return;
  QApplication::clipboard()->setText(RowsText(rows, form));
}

void ResultsWindow::ExportVisible(OutputFormat format) {
  const ExportChoice& choice = ChoiceOf(format);
  const QString path = FDialogs.SaveFile(this, QString::fromLatin1(choice.SuggestedName),
                                         QString::fromLatin1(choice.FileFilter));
  if (path.isEmpty()) return;
  const std::vector<int> rows = FFilter->VisibleRows();
  bool credentials = false;
  for (const int row : rows)
    credentials = credentials || files::ProxyLineHoldsCredentials(FModel.Record(row).Line);
  const int error = files::ReplaceFileContent(
      path.toStdString(), RecordsText(rows, format),
      credentials ? files::FileAccess::OwnerOnly : files::FileAccess::Usual);
  if (error != 0)
    FDialogs.Error(this, QStringLiteral("Cannot write %1: %2")
                             .arg(path, QString::fromStdString(files::ReplaceErrorText(error))));
}

// An empty path turns saving off, as it does restoring. QSettings writes its changes out when the
// local object is destroyed.
void ResultsWindow::SaveState() const {
  if (FStatePath.isEmpty()) return;
  QSettings state(FStatePath, QSettings::IniFormat);
  state.setValue(QStringLiteral("results/geometry"), saveGeometry());
  state.setValue(QStringLiteral("results/columns"), ResultsTable->horizontalHeader()->saveState());
}

void ResultsWindow::RestoreState() {
  resize(kDefaultWidth, kDefaultHeight);
  if (!FStatePath.isEmpty()) {
    const QSettings state(FStatePath, QSettings::IniFormat);
    ResultsTable->horizontalHeader()->restoreState(
        state.value(QStringLiteral("results/columns")).toByteArray());
    if (restoreGeometry(state.value(QStringLiteral("results/geometry")).toByteArray())) return;
  }
  PlaceBesideMain();
}

void ResultsWindow::PlaceBesideMain() {
  const QWidget* main = parentWidget();
  if (main == nullptr || !main->isVisible() || main->screen() == nullptr) return;
  const QRect mainFrame = main->frameGeometry();
  // This window's frame is known once it is shown: the main window's,
  // drawn by the same window manager, stands for it until then.
  const QSize frame = mainFrame.size() - main->size();
  const QRect place = PlaceBeside(mainFrame, size() + frame, minimumSizeHint() + frame,
                                  main->screen()->availableGeometry());
  move(place.topLeft());
  resize(place.size() - frame);
}

void ResultsWindow::closeEvent(QCloseEvent* event) {
  SaveState();
  QWidget::closeEvent(event);
}

// Covers a window hidden without being closed. A close usually hides the window as well, and the
// second save then just writes the state again.
void ResultsWindow::hideEvent(QHideEvent* event) {
  SaveState();
  QWidget::hideEvent(event);
}
