// The records of the window's last run as a table: every kind of every line
// the run decided, good or not, with the figures the check measured. The
// window keeps it whether or not the results window is open, so that the
// window opened after a run shows the whole run.
#pragma once

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QSortFilterProxyModel>
#include <QString>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/check/checktypes.h"
#include "engine/report/recordformat.h"
#include "engine/report/sharedexits.h"

class ResultsModel final : public QAbstractTableModel {
  Q_OBJECT
  Q_DISABLE_COPY(ResultsModel)

 public:
  // The columns are the record fields the window shows, at their places
  // (RecordFields); these names are for the code that picks one.
  enum Column {
    ProxyColumn,
    KindColumn,
    StatusColumn,
    ReasonColumn,
    LatencyColumn,
    FirstByteColumn,
    AttemptColumn,
    ExitColumn,
    SharedExitColumn,
    AnonymityColumn,
    CountryColumn,
    DetailColumn
  };
  // The field shown in a column; none outside the table.
  static const RecordField* ColumnField(int column);
  // The value a column sorts by: numbers as numbers, so that 90 ms comes
  // before 100 ms; none for a figure a record lacks.
  static constexpr int SortRole = Qt::UserRole;

  explicit ResultsModel(QObject* parent = nullptr);
  ~ResultsModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // A new run: the table empties, and the pace is measured from now.
  // judged: the run has a judge; located: a country or AS database.
  void BeginRun(bool judged, bool located = false);
  bool Judged() const { return FJudged; }
  bool Located() const { return FLocated; }
  // Takes the records of the batch.
  void Append(std::vector<CheckRecord>& batch);
  const CheckRecord& Record(int row) const { return FRecords[static_cast<std::size_t>(row)]; }
  // The record as copies and exports write it: a good one with the count
  // of good lines of the run that share its exit so far.
  CheckRecord RecordAsWritten(int row) const;

  // Lines are shown with their passwords masked unless the operator asks.
  void SetShowCredentials(bool show);
  bool ShowCredentials() const { return FShowCredentials; }
  // The proxy column's text for a record.
  QString LineText(const CheckRecord& record) const;

  // Good records per kind, the others per reason, and with a judge the
  // exit addresses most lines share.
  QString SummaryText() const;

  // The run's progress as the window's timer reads it.
  struct Pace {
    // Lines whose every kind is decided: each live worker holds one line
    // of those taken.
    int Done = 0;
    int QueueSize = 0;
    bool Running = false;
    double LinesPerSecond = 0;
    // Seconds until the last line is taken at this pace; -1 when unknown.
    double SecondsLeft = -1;
    // Our own reach: lost now, and the lines checked again after outages.
    bool OwnReachLost = false;
    int Rechecked = 0;
    // Fetches made again because this machine ran short.
    int OurSideFailures = 0;
    // The operator stopped the run: the lines it never took.
    std::optional<int> Untaken;
  };
  // Before SetProgress, which tells the window.
  void SetOwnReach(bool lost, int rechecked, int ourSideFailures = 0);
  void SetProgress(int taken, int workers, int queueSize);
  // The run has ended, or been stopped with `untaken` lines never taken.
  void EndRun(std::optional<int> untaken = std::nullopt);
  const Pace& Progress() const { return FPace; }

 signals:
  void ProgressChanged();
  void SummaryChanged();

 private:
  std::vector<CheckRecord> FRecords;
  // Frees the records of the run before: their texts were made on the
  // workers' threads, and freeing a hundred thousand of them takes longer
  // than the window may stand still.
  std::thread FDisposer;
  std::map<ProxyKind, int> FGoodPerKind;
  std::map<FailReason, int> FPerReason;
  SharedExits FExits;
  bool FJudged = false;
  bool FLocated = false;
  bool FShowCredentials = false;
  Pace FPace;
  QElapsedTimer FRunClock;
};

// What the results window shows of the model: its filters and its sort.
class ResultsFilter final : public QSortFilterProxyModel {
  Q_OBJECT
  Q_DISABLE_COPY(ResultsFilter)

 public:
  enum class StatusFilter { Any, Good, NotGood };

  explicit ResultsFilter(ResultsModel& model, QObject* parent = nullptr);

  void SetStatus(StatusFilter status);
  void SetKind(std::optional<ProxyKind> kind);
  void SetAnonymity(std::optional<Anonymity> level);
  // Rows filed under one of these countries (ISO codes in capitals); any
  // row when empty.
  void SetCountries(std::vector<std::string> countries);
  // Rows whose line, reason, exit address or detail hold the text, in any
  // letter case.
  void SetText(const QString& text);

  // The model's rows behind the visible ones, in their order on screen.
  std::vector<int> VisibleRows() const;

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
  // Empty cells come last in either direction: the operator sorts to see
  // the values, fastest first or slowest first.
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  ResultsModel& FModel;
  StatusFilter FStatus = StatusFilter::Any;
  std::optional<ProxyKind> FKind;
  std::optional<Anonymity> FLevel;
  std::vector<std::string> FCountries;
  QString FText;
};
