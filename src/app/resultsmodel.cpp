#include "app/resultsmodel.h"

#include <QLocale>
#include <algorithm>
#include <iterator>
#include <variant>

#include "app/wording.h"
#include "common/sidebyside.h"
#include "engine/check/proxyline.h"

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The exit addresses the summary names.
constexpr std::size_t kSharedExitsNamed = 3;

// The record fields the window shows, by their place.
std::vector<const RecordField*> ShownFields() {
  std::vector<const RecordField*> columns;
  for (const RecordField& field : RecordFields()) {
    if (field.Header.empty()) continue;
    const auto place = static_cast<std::size_t>(field.Place);
    if (columns.size() <= place) columns.resize(place + 1);
    columns[place] = &field;
  }
  return columns;
}

QVariant CellValue(const FieldValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value))
    return QVariant::fromValue<qlonglong>(*number);
  if (const auto* yes = std::get_if<bool>(&value))
    return *yes ? QStringLiteral("true") : QStringLiteral("false");
  if (const auto* text = std::get_if<std::string>(&value)) return Text(*text);
  return {};
}

}  // namespace

ResultsModel::ResultsModel(QObject* parent) : QAbstractTableModel(parent) {}

// Destroying a std::thread that is still joinable ends the program, so the destructor waits for a
// clearing still under way.
ResultsModel::~ResultsModel() {
  if (FDisposer.joinable()) FDisposer.join();
}

// Cells have no children, so a valid parent must get 0; otherwise Qt would take the flat table for
// a tree.
int ResultsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(FRecords.size());
}

const RecordField* ResultsModel::ColumnField(int column) {
  static const std::vector<const RecordField*> kColumns = ShownFields();
  if (column < 0 || static_cast<std::size_t>(column) >= kColumns.size()) return nullptr;
  return kColumns[static_cast<std::size_t>(column)];
}

int ResultsModel::columnCount(const QModelIndex& parent) const {
  static const int kCount = static_cast<int>(ShownFields().size());
  return parent.isValid() ? 0 : kCount;
}

// The proxy cell and the text filter both take the line from here, so they agree on what is
// visible.
QString ResultsModel::LineText(const CheckRecord& record) const {
  return Text(FShowCredentials ? record.Line : MaskedProxyLine(record.Line));
}

QVariant ResultsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const RecordField* field = ColumnField(index.column());
  if (field == nullptr) return {};
  const CheckRecord& record = Record(index.row());
  const bool good = record.Good();
  if (role == Qt::TextAlignmentRole) {
    return QVariant::fromValue(field->Figure ? Qt::AlignRight | Qt::AlignVCenter
                                             : Qt::AlignLeft | Qt::AlignVCenter);
  }
  if (role == Qt::ToolTipRole && index.column() == ReasonColumn && !good) return Text(record.Error);
  if (role != Qt::DisplayRole && role != SortRole) return {};
  switch (index.column()) {
    case ProxyColumn:
      return LineText(record);
    case SharedExitColumn:
      // The count of the run so far: a row found early shows it grow.
      if (record.ExitIp.empty() || !good) return {};
      return FExits.Count(record.ExitIp);
    default:
      return CellValue(ShownValue(*field, record));
  }
}

QVariant ResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  const RecordField* field = ColumnField(section);
  return field == nullptr ? QVariant() : Text(field->Header);
}

void ResultsModel::BeginRun(bool judged, bool located) {
  beginResetModel();
  if (FDisposer.joinable()) FDisposer.join();
  StartBesideOrRunHere(FDisposer, [old = std::move(FRecords)]() mutable { old.clear(); });
  FRecords = {};
  FGoodPerKind.clear();
  FPerReason.clear();
  FExits.Clear();
  FJudged = judged;
  FLocated = located;
  endResetModel();
  FPace = Pace{};
  FPace.Running = true;
  FRunClock.start();
  emit SummaryChanged();
  emit ProgressChanged();
}

// Counting comes first for two reasons: the records are moved out of the batch below, and a view
// that reads the new rows during the insertion already finds their exit addresses counted. The
// batch keeps its size but its records are moved from, so the caller should not read them again.
void ResultsModel::Append(std::vector<CheckRecord>& batch) {
  if (batch.empty()) return;
  for (const CheckRecord& record : batch) {
    if (record.Good()) {
      ++FGoodPerKind[record.Kind];
      if (!record.ExitIp.empty()) FExits.Add(record.ExitIp);
    } else {
      ++FPerReason[record.Reason];
    }
  }
  const int first = rowCount();
  // Qt wants the last row inclusive: with 5 rows present, a batch of 3 takes rows 5 to 7. An empty
  // batch would give a last row before the first, hence the early return.
  beginInsertRows({}, first, first + static_cast<int>(batch.size()) - 1);
  FRecords.insert(FRecords.end(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
  endInsertRows();
  emit SummaryChanged();
}

CheckRecord ResultsModel::RecordAsWritten(int row) const {
  CheckRecord record = Record(row);
  if (record.Good() && !record.ExitIp.empty()) record.ExitShared = FExits.Count(record.ExitIp);
  return record;
}

void ResultsModel::SetShowCredentials(bool show) {
  if (show == FShowCredentials) return;
  FShowCredentials = show;
  if (!FRecords.empty())
    emit dataChanged(index(0, ProxyColumn), index(rowCount() - 1, ProxyColumn));
}

QString ResultsModel::SummaryText() const {
  int good = 0;
  QStringList kinds;
  for (const auto& [kind, count] : FGoodPerKind) {
    good += count;
    kinds << QStringLiteral("%1 %2").arg(count).arg(Text(KindName(kind)));
  }
  int notGood = 0;
  QStringList reasons;
  for (const auto& [reason, count] : FPerReason) {
    notGood += count;
    reasons << QStringLiteral("%1 %2").arg(count).arg(Text(FailReasonName(reason)));
  }
  QString text = QStringLiteral("Good: %1").arg(good);
  if (good > 0) text += QStringLiteral(" (%1)").arg(kinds.join(QStringLiteral(", ")));
  text += QStringLiteral("; not good: %1").arg(notGood);
  if (notGood > 0) text += QStringLiteral(" (%1)").arg(reasons.join(QStringLiteral(", ")));
  if (FJudged) {
    QStringList shared;
    for (const auto& [exit, count] : FExits.MostShared(kSharedExitsNamed))
      shared << QStringLiteral("%1 (%2)").arg(Text(exit), Counted(count, "line", "lines"));
    if (!shared.isEmpty())
      text += QStringLiteral("; shared exits: ") + shared.join(QStringLiteral(", "));
  }
  return text;
}

void ResultsModel::EndRun(std::optional<int> untaken) {
  if (!FPace.Running) return;
  FPace.Running = false;
  FPace.Untaken = untaken;
  // The shared counts grew under rows shown before; one change for the
  // column, not one per record, keeps a sort by it right.
  if (!FRecords.empty())
    emit dataChanged(index(0, SharedExitColumn), index(rowCount() - 1, SharedExitColumn));
  emit ProgressChanged();
}

void ResultsModel::SetOwnReach(bool lost, int rechecked, int ourSideFailures) {
  FPace.OwnReachLost = lost;
  FPace.Rechecked = rechecked;
  FPace.OurSideFailures = ourSideFailures;
}

// With 500 lines taken by 100 workers from a queue of 2000 after 10 seconds, Done is 400, the pace
// 50 lines a second and the time left 30 seconds. Early on, 50 taken by 100 workers would give
// -50, so Done stops at 0. Without elapsed time or a line taken there is no pace, and SecondsLeft
// is -1.
void ResultsModel::SetProgress(int taken, int workers, int queueSize) {
  FPace.Done = std::max(taken - workers, 0);
  FPace.QueueSize = queueSize;
  const double seconds =
      FRunClock.isValid() ? static_cast<double>(FRunClock.elapsed()) / 1000.0 : 0;
  FPace.LinesPerSecond = seconds > 0 ? taken / seconds : 0;
  FPace.SecondsLeft = FPace.LinesPerSecond > 0 ? (queueSize - taken) / FPace.LinesPerSecond : -1;
  emit ProgressChanged();
}

ResultsFilter::ResultsFilter(ResultsModel& model, QObject* parent)
    : QSortFilterProxyModel(parent), FModel(model) {
  setSourceModel(&model);
  setSortRole(ResultsModel::SortRole);
  setSortCaseSensitivity(Qt::CaseInsensitive);
}

void ResultsFilter::SetStatus(StatusFilter status) {
  FStatus = status;
  invalidateRowsFilter();
}

void ResultsFilter::SetKind(std::optional<ProxyKind> kind) {
  FKind = kind;
  invalidateRowsFilter();
}

void ResultsFilter::SetAnonymity(std::optional<Anonymity> level) {
  FLevel = level;
  invalidateRowsFilter();
}

void ResultsFilter::SetCountries(std::vector<std::string> countries) {
  FCountries = std::move(countries);
  invalidateRowsFilter();
}

void ResultsFilter::SetText(const QString& text) {
  FText = text;
  invalidateRowsFilter();
}

bool ResultsFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const auto empty = [this](const QModelIndex& index) {
    const QVariant value = sourceModel()->data(index, sortRole());
    return !value.isValid() || (value.typeId() == QMetaType::QString && value.toString().isEmpty());
  };
  const bool leftEmpty = empty(left);
  const bool rightEmpty = empty(right);
  // A descending sort reads lessThan the other way round: the empty cell
  // is then the smaller one, so that it still comes last.
  if (leftEmpty || rightEmpty)
    return sortOrder() == Qt::AscendingOrder ? !leftEmpty && rightEmpty : leftEmpty && !rightEmpty;
  return QSortFilterProxyModel::lessThan(left, right);
}

// The tests are joined by "and", the cheap ones first; the text needs to be found in just one of
// its fields. A filter that is not set lets the row pass. The parent is ignored because the model
// is flat.
bool ResultsFilter::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  const CheckRecord& record = FModel.Record(sourceRow);
  if (FStatus == StatusFilter::Good && !record.Good()) return false;
  if (FStatus == StatusFilter::NotGood && record.Good()) return false;
  if (FKind && record.Kind != *FKind) return false;
  if (FLevel && !(record.Good() && record.Judged && record.Level == *FLevel)) return false;
  // Countries are compared letter for letter, so the list must use the same spelling as the
  // records.
  if (!FCountries.empty() &&
      std::find(FCountries.begin(), FCountries.end(), record.Country()) == FCountries.end())
    return false;
  if (FText.isEmpty()) return true;
  // The shown line: a search never finds a row by the password it hides.
  for (const QString& field : {FModel.LineText(record), Text(FailReasonName(record.Reason)),
                               Text(record.ExitIp), Text(record.Error)}) {
    if (field.contains(FText, Qt::CaseInsensitive)) return true;
  }
  return false;
}

// Walks the rows as filtered and sorted and maps each back, so the numbers suit
// ResultsModel::Record and come in screen order, not ascending.
std::vector<int> ResultsFilter::VisibleRows() const {
  std::vector<int> rows;
  rows.reserve(static_cast<std::size_t>(rowCount()));
  for (int row = 0; row < rowCount(); ++row) rows.push_back(mapToSource(index(row, 0)).row());
  return rows;
}
