// List input from the operator's side: Load List, Parse and Clear.
#include <QFont>
#include <QPointer>
#include <QTextDocument>
#include <QTextOption>
#include <filesystem>

#include "apptest.h"
#include "common/text.h"
#include "files/proxylist.h"

namespace {

using apptest::WindowTest;
using zentrelix::test::RowName;

// Drives the list buttons of a real window through files, clipboard and clicks, then compares the
// box, the counters, the focus and the recorded dialogs. File choices are queued in Boxes before
// the click that uses them. The first tests work on short lists, whose outcome is checked as soon
// as the click returns. The BigListTest cases exceed the window's background limits, so there a
// click to load or parse merely starts the work: they check that the controls are locked, wait
// until the box is editable again, and then compare it with a result computed directly by the list
// functions.
QString Path(const std::string& path) { return QString::fromStdString(path); }

TEST_F(WindowTest, LoadListMergesTwoFilesIntoOneSortedList) {
  OpenWindow();
  const std::string first = Folder.Write("a.txt", "1.2.3.4:80\r\n5.6.7.8:8080\r\n");
  const std::string second = Folder.Write("b.txt", "5.6.7.8:8080\n1.1.1.1:3128\n");
  Paste(QStringLiteral("9.9.9.9:9\n"));
  Boxes.AnswerOpenFiles({Path(first), Path(second)});
  Click("Button1");
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("1.1.1.1:3128\n1.2.3.4:80\n5.6.7.8:8080"))
      << "the old text is replaced, and no break follows the last line";
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 3"));
  EXPECT_TRUE(Memo("Memo1")->hasFocus());
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
}

// Proxy.Example and proxy.example are one entry, kept in the spelling met first. The order ignores
// case too: by character code the capital P would come before b, yet b.example is expected first.
// The three leading bytes are the UTF-8 byte order mark, which must not become part of the first
// host.
TEST_F(WindowTest, LoadListKeepsTheFirstOfLinesDifferingInCaseAndDropsTheMark) {
  OpenWindow();
  const std::string hosts = Folder.Write(
      "hosts.txt", "\xEF\xBB\xBFProxy.Example:3128\r\nproxy.example:3128\r\nb.example:1\r\n");
  Boxes.AnswerOpenFiles({Path(hosts)});
  Click("Button1");
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("b.example:1\nProxy.Example:3128"));
}

TEST_F(WindowTest, LoadListWithAnUnreadableFileNamesItAndKeepsTheBox) {
  OpenWindow();
  const std::string good = Folder.Write("good.txt", "1.2.3.4:80\r\n");
  // A folder can be chosen by name but not read as a file.
  const std::string bad = Folder.File("folder.txt");
  std::filesystem::create_directory(bad);
  // A pasted list that exists nowhere else must survive the failed load.
  Paste(QStringLiteral("9.9.9.9:9\n8.8.8.8:8"));
  // Paste leaves the focus in the box, so it is moved away here; otherwise the focus check at the
  // end could not hold.
  Button("Button4")->setFocus();
  Boxes.AnswerOpenFiles({Path(good), Path(bad)});
  Click("Button1");
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_TRUE(Boxes.Errors()[0].startsWith(QStringLiteral("Cannot open file \"") + Path(bad) +
                                           QStringLiteral("\". ")))
      << Boxes.Errors()[0].toStdString();
  // Adds the length of the fixed wording to that of the path; a longer message must carry further
  // text, whose words depend on the system and are not compared.
  EXPECT_GT(Boxes.Errors()[0].size(),
            QStringLiteral("Cannot open file \"\". ").size() + static_cast<qsizetype>(bad.size()))
      << "the system's reason follows the path";
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("9.9.9.9:9\n8.8.8.8:8"));
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 2"));
  EXPECT_FALSE(Memo("Memo1")->hasFocus()) << "the focus is not moved after a failure";
}

// A NUL ends a file's text, as it always has, but the window says which
// file and which line, so that no proxy after it goes missing unnoticed.
TEST_F(WindowTest, LoadListSaysWhichFileANulEndedAndWhere) {
  OpenWindow();
  const std::string cut = Folder.Write(
      "cut.txt", std::string("1.2.3.4:80\r\n5.6.7.8:8080") + '\0' + "\r\n9.9.9.9:9\r\n");
  const std::string whole = Folder.Write("whole.txt", "1.1.1.1:3128\r\n");
  Boxes.AnswerOpenFiles({Path(cut), Path(whole)});
  Click("Button1");
  // The NUL ends its own file and not the load: the address from the second file is still merged
  // in.
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("1.1.1.1:3128\n1.2.3.4:80\n5.6.7.8:8080"));
  EXPECT_TRUE(Boxes.Errors().empty());
  ASSERT_EQ(Boxes.Messages().size(), 1u);
  EXPECT_EQ(Boxes.Messages()[0], QStringLiteral("File \"") + Path(cut) +
                                     QStringLiteral("\", line 2: a NUL character ends the text "
                                                    "there; nothing after it was read"));
}

TEST_F(WindowTest, LoadListCancelledLeavesTheBoxAndFocusesIt) {
  OpenWindow();
  Paste(QStringLiteral("9.9.9.9:9\n8.8.8.8:8"));
  // Moves the focus off the box, so that finding it there afterwards shows that the cancelled load
  // put it back.
  Button("Button4")->setFocus();
  Click("Button1");  // no answer given: the dialog is cancelled
  EXPECT_EQ(Boxes.OpenFilesCalls(), 1);
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("9.9.9.9:9\n8.8.8.8:8"));
  EXPECT_TRUE(Memo("Memo1")->hasFocus());
}

struct ParseRow {
  const char* name;
  const char* box;
  const char* result;  // the box's text afterwards, paragraphs joined by \n
};

// Joins the window fixture to a table of rows, so each row is parsed in a window and folder of its
// own.
class ParseBox : public WindowTest, public ::testing::WithParamInterface<ParseRow> {};

TEST_P(ParseBox, LeavesTheAddressItems) {
  OpenWindow();
  Paste(QString::fromLatin1(GetParam().box));
  Click("Button6");
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QString::fromLatin1(GetParam().result));
  EXPECT_TRUE(Memo("Memo1")->hasFocus());
  EXPECT_TRUE(Button("Button6")->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Window, ParseBox,
    ::testing::Values(
        ParseRow{"AddressBetweenWords", "proxy 10.0.0.1:3128 here", "10.0.0.1:3128"},
        ParseRow{"FourDigitFirstNumber", "1234.5.6.7:80", "234.5.6.7:80"},
        ParseRow{"ElevenDigitPort", "1.2.3.4:12345678901", "1.2.3.4:123456789"},
        ParseRow{"SameAddressOnTwoLines", "a 1.2.3.4:80\r\nb 1.2.3.4:80\r\n", "1.2.3.4:80"},
        ParseRow{"SortedAsText", "10.0.0.1:80\n1.2.3.40:80\n1.2.3.4:80",
                 "1.2.3.4:80\n1.2.3.40:80\n10.0.0.1:80"},
        ParseRow{"NoMatch", "nothing here\r\n:80", ""},
        // One entry of two items joined by a single CR: the box shows the
        // CR as a break between them.
        ParseRow{"TwoAddressesOnOneLine", "1.1.1.1:1 and 2.2.2.2:2", "1.1.1.1:1\n2.2.2.2:2"}),
    RowName<ParseRow>);

TEST_F(WindowTest, ParseOnAnEmptyBoxLeavesItEmpty) {
  OpenWindow();
  Click("Button6");
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QString());
  // A text box without text still has one empty paragraph, which must not be counted as a proxy.
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 0"));
}

TEST_F(WindowTest, LongParseKeepsTheWindowRespondingAndRefusesASecondParse) {
  OpenWindow();
  QString text;
  for (int i = 0; i < 20000; ++i)
    text += QStringLiteral("x 10.%1.%2.1:80 y\n").arg(i / 250).arg(i % 250);
  Memo("Memo1")->setPlainText(text);

  // Both flags start at the value that fails the test, so a callback that did not run cannot pass
  // unnoticed.
  bool handledDuringParse = false;
  bool parseButtonEnabled = true;
  // A zero timer fires at the next turn of the event loop. Nothing below turns the loop on purpose
  // before the checks, so the callback has to run from within the parse that the click starts.
  QTimer::singleShot(0, Form.get(), [&] {
    handledDuringParse = true;
    parseButtonEnabled = Button("Button6")->isEnabled();
    // Typing into the box meanwhile is overwritten by the parse's result.
    Memo("Memo1")->setPlainText(QStringLiteral("1.1.1.1:1"));
    // A click on a disabled button does nothing; were the button enabled, this would start a
    // second parse inside the first.
    Button("Button6")->click();
  });
  Click("Button6");
  EXPECT_TRUE(handledDuringParse) << "waiting events run while the parse goes on";
  EXPECT_FALSE(parseButtonEnabled) << "Parse does not start again inside itself";
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 20000"));
  EXPECT_TRUE(
      Memo("Memo1")->toPlainText().startsWith(QStringLiteral("10.0.0.1:80\n10.0.1.1:80\n")));
  EXPECT_TRUE(Button("Button6")->isEnabled());
}

TEST_F(WindowTest, ClearEmptiesTheBoxAndShowsNothingChecked) {
  OpenWindow();
  Paste(QStringLiteral("1.2.3.4:80\n5.6.7.8:80"));
  // Takes the focus away from the box, where Paste left it, so that the last check shows Clear
  // bringing it back.
  Button("Button2")->setFocus();
  Click("Button4");
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QString());
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 0"));
  EXPECT_EQ(LabelText("Label5"), QStringLiteral("Checked: 0"));
  EXPECT_TRUE(Memo("Memo1")->hasFocus());
}

// --- lists too big to handle between two events -----------------------------

// The box's text after setPlainText(text), which the slices must reproduce.
QString AsTheBoxShowsIt(const QString& text) {
  // A separate box does the conversion, for instance turning CR LF into a single line feed, so the
  // expected text follows Qt's own rules rather than a copy of them.
  QPlainTextEdit box;
  box.setPlainText(text);
  return box.toPlainText();
}

// More lines than the window handles at once, unsorted, with repeats and
// CR LF breaks; `extra` goes into every seventh line.
std::string BigList(const std::string& extra = {}) {
  std::string text;
  // Derived from the window's own limit, so the list stays above it when that limit is changed.
  const int lines = TForm1::kBackgroundBoxLines + 10000;
  for (int i = 0; i < lines; ++i) {
    const int n = (i * 7919) % (lines - 1000);  // the last thousand repeat earlier ones
    text += "10." + std::to_string(n / 65536) + "." + std::to_string((n / 256) % 256) + "." +
            std::to_string(n % 256) + ":" + std::to_string(1000 + n % 50000);
    if (i % 7 == 0) text += extra;
    text += "\r\n";
  }
  return text;
}

class BigListTest : public WindowTest {
 protected:
  // Load List, Parse, Clear and Start take no click and the box no typing.
  void ExpectBusy() {
    EXPECT_TRUE(Memo("Memo1")->isReadOnly());
    for (const char* name : {"Button1", "Button6", "Button4", "Button2"})
      EXPECT_FALSE(Button(name)->isEnabled()) << name;
  }
  void ExpectIdle() {
    EXPECT_FALSE(Memo("Memo1")->isReadOnly());
    for (const char* name : {"Button1", "Button6", "Button4", "Button2"})
      EXPECT_TRUE(Button(name)->isEnabled()) << name;
  }
  // Takes the box becoming editable as the end of the work, so it must be called after the click
  // that locks the box; before it, the wait would end at once. Returns false when the patience
  // time runs out, which callers turn into a failed test.
  bool WaitIdle() {
    return apptest::WaitUntil([this] { return !Memo("Memo1")->isReadOnly(); });
  }

  // What the box shows its text with, which a new text must not change.
  struct Looks {
    QFont font;
    QTextOption::WrapMode wrap;
    qreal margin;
  };
  Looks BoxLooks() {
    // These settings belong to the document and not to the widget, so code that gives the box a
    // new document has to carry them over.
    const QTextDocument* document = Memo("Memo1")->document();
    return {document->defaultFont(), document->defaultTextOption().wrapMode(),
            document->documentMargin()};
  }
  void ExpectLooks(const Looks& before) {
    const Looks now = BoxLooks();
    EXPECT_EQ(now.font, before.font) << now.font.toString().toStdString();
    EXPECT_EQ(now.wrap, before.wrap);
    EXPECT_EQ(now.margin, before.margin);
  }
  // Typing at the end of the box adds a line to the count, and undoing
  // every edit there is takes away the typing and nothing before it.
  void ExpectTypingAtTheEnd() {
    QPlainTextEdit* memo = Memo("Memo1");
    const QString before = memo->toPlainText();
    // Counts breaks plus one, as the text has no break after its last line: one break means two
    // lines. An empty text is set to 0 apart, or the formula would give 1.
    const qsizetype lines = before.isEmpty() ? 0 : before.count(QLatin1Char('\n')) + 1;
    memo->setFocus();
    // In an empty box the typing goes straight into the first line; pressing Return first would
    // leave a blank line above it.
    if (!before.isEmpty()) {
      QTest::keyClick(memo, Qt::Key_End, Qt::ControlModifier);
      QTest::keyClick(memo, Qt::Key_Return);
    }
    QTest::keyClicks(memo, QStringLiteral("1.2.3.4:5"));
    EXPECT_TRUE(memo->toPlainText().endsWith(QStringLiteral("1.2.3.4:5")));
    EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: %1").arg(lines + 1));
    ASSERT_TRUE(memo->document()->isUndoAvailable());
    // Qt may undo several typed characters in one step, so the number of steps is not fixed.
    // Return and nine characters make at most ten edits, which the limit of 20 covers while still
    // ending the loop if undo stays available.
    for (int i = 0; i < 20 && memo->document()->isUndoAvailable(); ++i)
      QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(memo->toPlainText(), before);
  }
};

TEST_F(BigListTest, LoadListFillsTheBoxBesideTheEventLoop) {
  OpenWindow();
  const std::string path = Folder.Write("big.txt", BigList());
  // Guards the test itself: a file under this limit would not show that the background load works.
  ASSERT_GT(std::filesystem::file_size(path),
            static_cast<std::uintmax_t>(TForm1::kBackgroundLoadBytes));
  // Computed by the same list function, called directly and in one go, so a difference points at
  // the window's background work and not at the merging rules.
  const QString expected = AsTheBoxShowsIt(QString::fromStdString(files::LoadList({path})));
  Paste(QStringLiteral("9.9.9.9:9"));
  Boxes.AnswerOpenFiles({Path(path)});
  Click("Button1");
  ExpectBusy();
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("9.9.9.9:9"))
      << "the box changes once every file is read";
  // Clicks meanwhile are refused, not queued.
  Click("Button4");
  Click("Button1");
  // Still one call: the second click on Load List opened no dialog. The click on Clear is judged
  // later, by the box ending up with the full list.
  EXPECT_EQ(Boxes.OpenFilesCalls(), 1);

  ASSERT_TRUE(WaitIdle());
  ExpectIdle();
  EXPECT_EQ(Memo("Memo1")->toPlainText(), expected);
  EXPECT_EQ(LabelText("Label4"),
            QStringLiteral("Proxy count: %1").arg(expected.count(QLatin1Char('\n')) + 1));
  EXPECT_FALSE(Memo("Memo1")->document()->isUndoAvailable())
      << "as with a small list, the load is not an edit to undo";
  EXPECT_EQ(Memo("Memo1")->textCursor().position(), 0);
  EXPECT_TRUE(Memo("Memo1")->hasFocus());
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
}

TEST_F(BigListTest, LoadListSaysWhichFileANulEndedOnceTheBoxIsFilled) {
  OpenWindow();
  // The list ends with a line break, so the NUL stands first on the line after its last one; hence
  // the 1 added to the line count below.
  const std::string path = Folder.Write("big.txt", BigList() + '\0' + "\r\n9.9.9.9:9\r\n");
  const std::size_t line = LineCount(BigList()) + 1;
  Boxes.AnswerOpenFiles({Path(path)});
  Click("Button1");
  ASSERT_TRUE(WaitIdle());
  ExpectIdle();
  // The generated addresses begin with 10., so this text could come from nowhere but the part
  // after the NUL.
  EXPECT_FALSE(Memo("Memo1")->toPlainText().contains(QStringLiteral("9.9.9.9:9")));
  ASSERT_EQ(Boxes.Messages().size(), 1u);
  EXPECT_EQ(Boxes.Messages()[0], QStringLiteral("File \"%1\", line %2: a NUL character ends the "
                                                "text there; nothing after it was read")
                                     .arg(Path(path))
                                     .arg(line));
}

TEST_F(BigListTest, LoadListWithAnUnreadableFileKeepsTheBox) {
  OpenWindow();
  // The large readable file is named first, so a good list is at hand when the second file fails;
  // none of it may reach the box.
  const std::string good = Folder.Write("big.txt", BigList());
  const std::string bad = Folder.File("folder.txt");
  std::filesystem::create_directory(bad);
  Paste(QStringLiteral("9.9.9.9:9\n8.8.8.8:8"));
  Boxes.AnswerOpenFiles({Path(good), Path(bad)});
  Click("Button1");
  ASSERT_TRUE(WaitIdle());
  ExpectIdle();
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_TRUE(Boxes.Errors()[0].startsWith(QStringLiteral("Cannot open file \"") + Path(bad)))
      << Boxes.Errors()[0].toStdString();
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("9.9.9.9:9\n8.8.8.8:8"));
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 2"));
}

TEST_F(BigListTest, ParseReadsAndFillsTheBoxBesideTheEventLoop) {
  OpenWindow();
  const Looks looks = BoxLooks();
  // No-break spaces and line separators read as toPlainText() gives them.
  const QString text = QString::fromStdString(BigList(" x\u00a01.2.3.4:5\u2028y 6.7.8.9:10"));
  Memo("Memo1")->setPlainText(text);
  // Taken from the box before the click, because the parse replaces that text. Reading it back
  // first also applies the box's own conversion of the special characters.
  const QString expected = AsTheBoxShowsIt(
      QString::fromStdString(files::ParseProxies(Memo("Memo1")->toPlainText().toStdString())));
  // Checks the expected text before relying on it: both added addresses must be there with a break
  // beside them, or the comparison below would say nothing about the special characters.
  ASSERT_TRUE(expected.contains(QStringLiteral("1.2.3.4:5\n")));
  ASSERT_TRUE(expected.contains(QStringLiteral("\n6.7.8.9:10")));
  Click("Button6");
  ExpectBusy();
  // Comes while the first parse is running and must have no effect on its result.
  Click("Button6");
  ASSERT_TRUE(WaitIdle());
  ExpectIdle();
  EXPECT_EQ(Memo("Memo1")->toPlainText(), expected);
  EXPECT_EQ(LabelText("Label4"),
            QStringLiteral("Proxy count: %1").arg(expected.count(QLatin1Char('\n')) + 1));
  EXPECT_FALSE(Memo("Memo1")->document()->isUndoAvailable());
  EXPECT_TRUE(Memo("Memo1")->hasFocus());
  ExpectLooks(looks);
  ExpectTypingAtTheEnd();
}

TEST_F(BigListTest, ClearEmptiesABigBoxAndFreesItsText) {
  OpenWindow();
  const Looks looks = BoxLooks();
  Memo("Memo1")->setPlainText(QString::fromStdString(BigList()));
  // An edit of the operator's, which the clearing drops.
  QTest::keyClick(Memo("Memo1"), Qt::Key_Return);
  ASSERT_TRUE(Memo("Memo1")->document()->isUndoAvailable());
  // A QPointer turns null when its object is destroyed, so it can watch the old document without
  // keeping it alive.
  const QPointer<QTextDocument> old = Memo("Memo1")->document();
  Button("Button2")->setFocus();
  Click("Button4");
  // Checked without waiting: unlike a big load or parse, clearing is finished when the click
  // returns.
  ExpectIdle();
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QString());
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 0"));
  EXPECT_EQ(LabelText("Label5"), QStringLiteral("Checked: 0"));
  EXPECT_FALSE(Memo("Memo1")->document()->isUndoAvailable());
  EXPECT_TRUE(Memo("Memo1")->hasFocus());
  ExpectLooks(looks);
  // The old document may be destroyed in a later turn of the event loop, so this waits instead of
  // checking at once.
  EXPECT_TRUE(apptest::WaitUntil([&] { return old.isNull(); }))
      << "the text of the big list is freed, not kept beside the empty box";
  ExpectTypingAtTheEnd();
}

TEST_F(BigListTest, ClosingTheWindowEndsTheLoadInFlight) {
  OpenWindow();
  const std::string path = Folder.Write("big.txt", BigList());
  Boxes.AnswerOpenFiles({Path(path)});
  Click("Button1");
  ExpectBusy();
  // Closing hides the window but does not destroy the form, so its controls can still be examined.
  // They must be unlocked by the time close() returns, as no wait follows.
  ASSERT_TRUE(Form->close());
  ExpectIdle();
  // The window goes while its worker may still be reading: it waits for it.
  Form.reset();
}

TEST_F(BigListTest, ClosingTheWindowMidFillKeepsTheBoxUsable) {
  OpenWindow();
  const std::string path = Folder.Write("big.txt", BigList());
  Boxes.AnswerOpenFiles({Path(path)});
  Click("Button1");
  // The empty box has one block, so a second one shows that part of the list has landed. The busy
  // check after it confirms that the fill is still under way; without that, the close would not be
  // tested in the middle of it.
  ASSERT_TRUE(apptest::WaitUntil([this] { return Memo("Memo1")->document()->blockCount() > 1; }));
  ExpectBusy();
  ASSERT_TRUE(Form->close());
  ExpectIdle();
  // What was put in stays, and the box takes edits to undo again.
  const int blocks = Memo("Memo1")->document()->blockCount();
  // The next slice was due at once: these turns of the loop would run it.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  // Compares with the count taken after the close, since how much had been put in by then varies
  // from run to run.
  EXPECT_EQ(Memo("Memo1")->document()->blockCount(), blocks) << "no slice lands after the close";
  EXPECT_TRUE(Memo("Memo1")->document()->isUndoRedoEnabled());
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
  Form.reset();
}

}  // namespace
