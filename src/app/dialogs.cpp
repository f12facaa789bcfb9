/*
 * Serves each request with a stock Qt modal dialog or desktop call and keeps no state between
 * calls.
 */
#include "app/dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

void QtDialogs::Message(QWidget* parent, const QString& text) {
  QMessageBox::information(parent, QString::fromLatin1(kProgramTitle), text, QMessageBox::Ok);
}

void QtDialogs::Error(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, QString::fromLatin1(kProgramTitle), text, QMessageBox::Ok);
}

QStringList QtDialogs::OpenFiles(QWidget* parent) {
  // No title, start folder or filter: any text file may hold proxies.
  QFileDialog dialog(parent);
  // The default mode, AnyFile, would accept a single name that need not exist.
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setSizeGripEnabled(true);
  // exec() blocks until the dialog closes; Escape counts as a rejection too.
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

QString QtDialogs::SaveFile(QWidget* parent, const QString& suggestedName, const QString& filter) {
  // With no options passed, Qt itself asks before an existing file is chosen for overwriting.
  return QFileDialog::getSaveFileName(parent, QString::fromLatin1(kProgramTitle), suggestedName,
                                      filter);
}

void QtDialogs::OpenUrl(const QUrl& url) { QDesktopServices::openUrl(url); }
