// Support for the window tests: a temporary program folder, dialogs that
// are answered in advance, and bounded waits that keep the event loop going.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs.h"
#include "app/mainwindow.h"
#include "support/rowname.h"
#include "support/tempdir.h"

// Readable failure messages for texts of the window.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace apptest {

// A fresh folder standing in for the program's folder, removed afterwards.
using TempFolder = zentrelix::test::TempDir;

// Dialogs that never block: messages are recorded, file dialogs answered
// from a list given in advance (an empty answer is a cancel).
class FakeDialogs final : public Dialogs {
 public:
  struct Shown {
    bool error;
    QString text;
    // The box had a parent window on screen, so it stood over it.
    bool overVisibleWindow;
  };

  void Message(QWidget* parent, const QString& text) override {
    FShown.push_back({false, text, OverVisibleWindow(parent)});
  }
  void Error(QWidget* parent, const QString& text) override {
    FShown.push_back({true, text, OverVisibleWindow(parent)});
    if (WhileErrorShown) WhileErrorShown();
  }
  QStringList OpenFiles(QWidget*) override {
    ++FOpenFilesCalls;
    if (FAnswers.empty()) return {};
    QStringList answer = FAnswers.front();
    FAnswers.pop_front();
    return answer;
  }
  QString SaveFile(QWidget*, const QString& suggestedName, const QString& filter) override {
    FSaveOffers.push_back(suggestedName + QStringLiteral(" | ") + filter);
    if (FSaveAnswers.empty()) return {};
    QString answer = FSaveAnswers.front();
    FSaveAnswers.pop_front();
    return answer;
  }
  void OpenUrl(const QUrl& url) override { FOpened.push_back(url); }

  void AnswerSaveFile(QString path) { FSaveAnswers.push_back(std::move(path)); }
  // What each save dialog offered: "name | filter".
  const std::vector<QString>& SaveOffers() const { return FSaveOffers; }

  void AnswerOpenFiles(QStringList files) { FAnswers.push_back(std::move(files)); }
  // Runs while an error box is "open", as a real box runs the event loop.
  std::function<void()> WhileErrorShown;

  const std::vector<Shown>& ShownBoxes() const { return FShown; }
  std::vector<QString> Errors() const { return Texts(true); }
  std::vector<QString> Messages() const { return Texts(false); }
  void Forget() { FShown.clear(); }
  const std::vector<QUrl>& Opened() const { return FOpened; }
  int OpenFilesCalls() const { return FOpenFilesCalls; }

 private:
  std::vector<QString> Texts(bool error) const {
    std::vector<QString> texts;
    for (const Shown& shown : FShown) {
      if (shown.error == error) texts.push_back(shown.text);
    }
    return texts;
  }

  static bool OverVisibleWindow(const QWidget* parent) {
    return parent != nullptr && parent->window()->isVisible();
  }

  std::vector<Shown> FShown;
  std::deque<QStringList> FAnswers;
  std::deque<QString> FSaveAnswers;
  std::vector<QString> FSaveOffers;
  std::vector<QUrl> FOpened;
  int FOpenFilesCalls = 0;
};

// Generous: what the tests wait for comes within milliseconds, and this is
// reached only when it never comes, not because the machine is busy.
inline constexpr int kPatienceMs = 30000;

// Runs the event loop until pred holds or the time is up; true when it held.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = kPatienceMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qSleep(5);
  }
  return true;
}

// The window with its folder and dialogs, and lookups of its controls by
// their object names as an operator would find them on screen.
class WindowTest : public ::testing::Test {
 protected:
  void OpenWindow() {
    Form = std::make_unique<TForm1>(Folder.Folder(), Boxes);
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
  }
  void TearDown() override {
    if (Form) {
      // A window left open by a failing test must not stay blocked on its folder.
      Form.reset();
    }
  }

  template <typename W>
  W* Find(const char* name) const {
    W* widget = Form->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << "no control named " << name;
    return widget;
  }
  QPlainTextEdit* Memo(const char* name) const { return Find<QPlainTextEdit>(name); }
  QLineEdit* Edit(const char* name) const { return Find<QLineEdit>(name); }
  QPushButton* Button(const char* name) const { return Find<QPushButton>(name); }
  QRadioButton* Radio(const char* name) const { return Find<QRadioButton>(name); }
  QString LabelText(const char* name) const { return Find<QLabel>(name)->text(); }
  QTimer* Timer(const char* name) const { return Find<QTimer>(name); }

  // Clicks a control; a mode button is clicked on its round mark, since
  // its caption fills only the left part of its area.
  void Click(const char* name) {
    QWidget* widget = Find<QWidget>(name);
    if (qobject_cast<QRadioButton*>(widget) != nullptr) {
      QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(7, widget->height() / 2));
    } else {
      QTest::mouseClick(widget, Qt::LeftButton);
    }
  }

  // Replaces a number box's text by typing, as the operator would.
  void TypeInto(const char* name, const QString& text) {
    QLineEdit* box = Edit(name);
    box->setFocus();
    box->selectAll();
    if (text.isEmpty()) {
      QTest::keyClick(box, Qt::Key_Backspace);
    } else {
      QTest::keyClicks(box, text);  // the first key replaces the selection
    }
  }

  // Pastes text into the proxy box through the clipboard.
  void Paste(const QString& text) {
    QPlainTextEdit* memo = Memo("Memo1");
    memo->setFocus();
    QApplication::clipboard()->setText(text);
    QTest::keyClick(memo, Qt::Key_V, Qt::ControlModifier);
  }

  std::string Settings() const { return Folder.Read("ztsettings.ini"); }

  TempFolder Folder;
  FakeDialogs Boxes;
  std::unique_ptr<TForm1> Form;
};

}  // namespace apptest
