// The results window: the run's records as a table the operator sorts,
// filters, copies from and exports, beside the main window, live during a
// run. It shows the window's ResultsModel and owns nothing of the run.
#pragma once

#include <QString>
#include <QWidget>
#include <string>
#include <vector>

#include "app/resultsmodel.h"
#include "engine/report/recordformat.h"

class Dialogs;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class ResultsFilter;

class ResultsWindow final : public QWidget {
  Q_OBJECT
  Q_DISABLE_COPY(ResultsWindow)

 public:
  // statePath: the file that keeps the window's size, place and column
  // widths between starts of the program.
  ResultsWindow(ResultsModel& model, Dialogs& dialogs, QString statePath, QWidget* parent);
  ~ResultsWindow() override;

  // What the copy and export actions write.
  enum class RowsAs { ResultLines, Urls, Csv };
  QString RowsText(const std::vector<int>& rows, RowsAs form) const;
  // The records of the rows in a record format, one a line, a header row
  // first in csv.
  std::string RecordsText(const std::vector<int>& rows, OutputFormat format) const;

  // The selected rows, in their order on screen.
  std::vector<int> SelectedRows() const;
  void CopySelected(RowsAs form);
  // Asks for a file and writes the visible rows to it, whole or not at all.
  void ExportVisible(OutputFormat format);
  // Writes the size, place and column widths to the state file.
  void SaveState() const;

  // The pace line under the table.
  static QString PaceText(const ResultsModel::Pace& pace);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void CreateControls();
  void ApplyFilters();
  void ShowSummary();
  void ShowProgress();
  void ShowTableMenu(const QPoint& at);
  // The size, place and column widths of the last time; the first time,
  // beside the main window and wholly on its screen.
  void RestoreState();
  void PlaceBesideMain();

  ResultsModel& FModel;
  Dialogs& FDialogs;
  QString FStatePath;
  ResultsFilter* FFilter = nullptr;
  QComboBox* StatusFilter = nullptr;
  QComboBox* KindFilter = nullptr;
  QComboBox* AnonymityFilter = nullptr;
  QLineEdit* CountryFilter = nullptr;
  QLineEdit* TextFilter = nullptr;
  QCheckBox* ShowCredentials = nullptr;
  QPushButton* ExportButton = nullptr;
  QTableView* ResultsTable = nullptr;
  QLabel* Summary = nullptr;
  QProgressBar* RunProgress = nullptr;
  QLabel* Pace = nullptr;
};
