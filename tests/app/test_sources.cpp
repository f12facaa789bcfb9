// "Load from sources" in the proxy box's menu: the lists of the settings
// file's [sources] section, pulled from nginx on loopback beside the event
// loop, fill the box as Load List does.
#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPointer>
#include <QProgressDialog>

#include "apptest.h"
#include "net/socket/sockapi.h"
#include "support/loopback.h"
#include "support/realservers.h"

namespace {

using apptest::WaitUntil;
using apptest::WindowTest;
using zentrelix::test::LoopbackSocket;
using zentrelix::test::NginxListsServer;

class SourcesWindowTest : public WindowTest {
 protected:
  // A settings file whose [sources] section holds these lines.
  void NameSources(const std::vector<std::string>& sources) {
    std::string ini = "[setup]\r\ntimeout=3000\r\n[sources]\r\n";
    for (std::size_t k = 0; k < sources.size(); ++k)
      ini += "list" + std::to_string(k + 1) + "=" + sources[k] + "\r\n";
    Folder.Write("ztsettings.ini", ini);
  }

  // Opens the proxy box's menu as a right click does and picks the entry.
  void ChooseLoadFromSources() {
    QPlainTextEdit* box = Memo("Memo1");
    const QPoint at(10, 10);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, box->viewport()->mapToGlobal(at));
    QApplication::sendEvent(box->viewport(), &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), QStringLiteral("Memo1Menu"));
    auto* action = menu->findChild<QAction*>(QStringLiteral("LoadFromSources"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), QStringLiteral("Load from sources"));
    // The box's own entries stay.
    EXPECT_GT(menu->actions().size(), 2);
    action->trigger();
    menu->close();
  }

  bool Idle() const { return Form->findChild<QPushButton*>("Button1")->isEnabled(); }

  TSocketLibraryScope sockets;
  LoopbackSocket silent;
  NginxListsServer lists{"", "", silent.Port()};
};

TEST_F(SourcesWindowTest, FillsTheBoxSortedWithoutDuplicatesAndShowsTheReport) {
  lists.Put("a.txt", "3.3.3.3:80\n1.1.1.1:80\n3.3.3.3:80\n");
  lists.Put("b.html", "<td>1.1.1.1:80</td><td>2.2.2.2:1080</td>");
  NameSources({lists.Url("/a.txt"), "socks5 " + lists.Url("/gz/b.html"),
               "http://op:Hidden-Secret@" + lists.HostPort() + "/redirect/none.txt"});
  OpenWindow();
  Paste(QStringLiteral("9.9.9.9:9"));
  ChooseLoadFromSources();
  ASSERT_TRUE(WaitUntil([&] { return !Boxes.Messages().empty(); }));
  EXPECT_EQ(Memo("Memo1")->toPlainText(),
            QStringLiteral("1.1.1.1:80\n3.3.3.3:80\nsocks5://1.1.1.1:80\nsocks5://2.2.2.2:1080"));
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 4"));
  ASSERT_EQ(Boxes.Messages().size(), 1u);
  const QString report = Boxes.Messages()[0];
  EXPECT_TRUE(report.contains(QString::fromStdString(lists.Url("/a.txt") + ": 3 found, 2 new")))
      << report.toStdString();
  EXPECT_TRUE(report.contains(
      QString::fromStdString("socks5 " + lists.Url("/gz/b.html") + ": 2 found, 2 new")))
      << report.toStdString();
  EXPECT_TRUE(report.contains(QString::fromStdString("http://op:***@" + lists.HostPort() +
                                                     "/redirect/none.txt: HTTP 404 Not Found")))
      << report.toStdString();
  EXPECT_FALSE(report.contains(QStringLiteral("Hidden-Secret")));
  EXPECT_TRUE(Boxes.Errors().empty());
  EXPECT_TRUE(Idle());
}

TEST_F(SourcesWindowTest, NoSourceReadKeepsTheBoxAndSaysWhy) {
  NameSources({lists.Url("/none.txt"), "socks4 " + Folder.File("missing.txt")});
  OpenWindow();
  Paste(QStringLiteral("9.9.9.9:9\n8.8.8.8:8"));
  ChooseLoadFromSources();
  ASSERT_TRUE(WaitUntil([&] { return !Boxes.Errors().empty(); }));
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("9.9.9.9:9\n8.8.8.8:8"));
  const QString error = Boxes.Errors()[0];
  EXPECT_TRUE(error.startsWith(QStringLiteral("No source could be read"))) << error.toStdString();
  EXPECT_TRUE(error.contains(QStringLiteral("HTTP 404 Not Found"))) << error.toStdString();
  EXPECT_TRUE(error.contains(QStringLiteral("Cannot open file"))) << error.toStdString();
  EXPECT_TRUE(Idle());
}

TEST_F(SourcesWindowTest, WithoutSourcesItSaysWhereToNameThem) {
  OpenWindow();
  Paste(QStringLiteral("9.9.9.9:9"));
  ChooseLoadFromSources();
  ASSERT_EQ(Boxes.Messages().size(), 1u);
  EXPECT_TRUE(Boxes.Messages()[0].contains(QStringLiteral("[sources]")));
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("9.9.9.9:9"));
}

// A source that never answers: the window goes on taking events, the list
// buttons wait, and closing the window cuts the fetch instead of waiting
// out its timeout.
TEST_F(SourcesWindowTest, ASilentSourceLeavesTheWindowResponsiveAndAClosingCutsIt) {
  NameSources({lists.Url("/silent/list.txt")});
  OpenWindow();
  TypeInto("Edit2", QStringLiteral("600000"));
  ChooseLoadFromSources();
  ASSERT_TRUE(WaitUntil([&] { return !Idle(); }));
  // Parse and Clear take no click meanwhile; the timer still ticks.
  EXPECT_FALSE(Button("Button6")->isEnabled());
  EXPECT_FALSE(Button("Button4")->isEnabled());
  int ticks = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(5);
  EXPECT_TRUE(WaitUntil([&] { return ticks >= 3; }));
  EXPECT_FALSE(Idle());
  Form.reset();
  EXPECT_TRUE(Boxes.Errors().empty());
}

// The fetch shows a box of its own with a Cancel, beside the window's
// controls; Cancel cuts the silent source at once, and the box says so.
TEST_F(SourcesWindowTest, CancelInTheProgressBoxCutsTheFetch) {
  NameSources({lists.Url("/silent/list.txt")});
  OpenWindow();
  Paste(QStringLiteral("9.9.9.9:9"));
  TypeInto("Edit2", QStringLiteral("600000"));
  ChooseLoadFromSources();
  QProgressDialog* progress = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    progress = Form->findChild<QProgressDialog*>(QStringLiteral("SourcesProgress"));
    return progress != nullptr && progress->isVisible();
  }));
  EXPECT_FALSE(Idle());
  auto* cancel = progress->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
  cancel->click();
  ASSERT_TRUE(WaitUntil([&] { return !Boxes.Errors().empty(); }));
  EXPECT_TRUE(Boxes.Errors()[0].contains(QStringLiteral(": stopped")))
      << Boxes.Errors()[0].toStdString();
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("9.9.9.9:9"));
  EXPECT_TRUE(Idle());
  EXPECT_TRUE(WaitUntil([&] {
    return Form->findChild<QProgressDialog*>(QStringLiteral("SourcesProgress")) == nullptr;
  }));
}

// Closing the window during a fetch takes the progress box with it.
TEST_F(SourcesWindowTest, ClosingTheWindowClosesTheProgressBox) {
  NameSources({lists.Url("/silent/list.txt")});
  OpenWindow();
  TypeInto("Edit2", QStringLiteral("600000"));
  ChooseLoadFromSources();
  QPointer<QProgressDialog> progress;
  ASSERT_TRUE(WaitUntil([&] {
    progress = Form->findChild<QProgressDialog*>(QStringLiteral("SourcesProgress"));
    return progress && progress->isVisible();
  }));
  EXPECT_TRUE(Form->close());
  EXPECT_TRUE(WaitUntil([&] { return !progress; }));
  EXPECT_TRUE(Boxes.Errors().empty());
}

}  // namespace
