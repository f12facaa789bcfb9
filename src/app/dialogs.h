// The window's modal dialogs and its one call into the desktop, behind a
// small interface: the program shows real message boxes and file dialogs,
// while tests answer them in advance and read what would have been shown.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // A plain message box with an OK button ("OK! Saved").
  virtual void Message(QWidget* parent, const QString& text) = 0;
  // The error box of a failed operation; the window stays usable after it.
  virtual void Error(QWidget* parent, const QString& text) = 0;
  // The open-file dialog: several existing files may be chosen. An empty
  // list means the operator cancelled.
  virtual QStringList OpenFiles(QWidget* parent) = 0;
  // The save-file dialog, offering suggestedName under the filter ("CSV
  // (*.csv)"). An empty text means the operator cancelled.
  virtual QString SaveFile(QWidget* parent, const QString& suggestedName,
                           const QString& filter) = 0;
  // Hands an address to the desktop's browser; the outcome is not looked at.
  virtual void OpenUrl(const QUrl& url) = 0;
};

// Every box carries the program's name as its title.
inline constexpr const char* kProgramTitle = "Zentrelix";

// The real dialogs: QMessageBox, QFileDialog, QDesktopServices.
class QtDialogs final : public Dialogs {
 public:
  void Message(QWidget* parent, const QString& text) override;
  void Error(QWidget* parent, const QString& text) override;
  QStringList OpenFiles(QWidget* parent) override;
  QString SaveFile(QWidget* parent, const QString& suggestedName, const QString& filter) override;
  void OpenUrl(const QUrl& url) override;
};
