// The window as the operator meets it: its controls, its settings file,
// the "Count error:" box, the mode buttons, the link and closing.
#include <QGroupBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/startup.h"
#include "apptest.h"
#include "files/inifile.h"

namespace {

using apptest::WindowTest;
using zentrelix::test::RowName;

// Drives the window through its named widgets and compares what it shows, what its getters return,
// which boxes were recorded and what ztsettings.ini holds. The window reads that file while it
// opens, so a test that needs settings writes them through Folder before OpenWindow. From then on
// clicks, keys and pasted text do the work, and closing the form writes the settings back, which
// Settings() then reads. Two tests stand outside the fixture: they call HomePageUrl and
// EnsureSettingsFile on temporary folders of their own.
TEST_F(WindowTest, ControlsStandWhereTheOperatorExpectsThem) {
  OpenWindow();
  EXPECT_EQ(Form->windowTitle(), QStringLiteral("Zentrelix - HTTP, SOCKS4/5 Proxy Checker v1.6"));
  EXPECT_EQ(Form->size(), QSize(447, 295));
  EXPECT_EQ(Form->minimumSize(), Form->maximumSize()) << "the window has a fixed size";
  EXPECT_FALSE(Form->windowFlags() & Qt::WindowMaximizeButtonHint);

  struct Place {
    const char* name;
    // Relative to the parent widget, as QWidget::geometry gives it. That is why rAll at (3, 3) and
    // Edit1 at (8, 28) don't collide with Memo1: they lie inside the group boxes.
    QRect geometry;
    // Null where the caption isn't compared here; the loop then checks the place alone.
    const char* text;
  };
  const Place places[] = {
      {"Memo1", {4, 24, 184, 226}, nullptr},
      {"Memo2", {191, 24, 248, 97}, nullptr},
      {"GroupBox1", {191, 125, 120, 94}, nullptr},
      {"GroupBox2", {315, 125, 124, 94}, nullptr},
      {"Button2", {340, 225, 99, 25}, "Start"},
      {"Button3", {340, 252, 99, 25}, "Save"},
      {"Button1", {4, 263, 69, 25}, "Load List"},
      {"Button6", {79, 263, 54, 25}, "Parse"},
      {"Button4", {139, 263, 49, 25}, "Clear"},
      {"Edit1", {8, 28, 43, 21}, nullptr},
      {"Edit2", {57, 28, 54, 21}, nullptr},
      {"Edit3", {72, 63, 35, 21}, nullptr},
      {"rAll", {3, 3, 113, 17}, "ALL"},
      {"rHTTP", {3, 26, 113, 17}, "HTTP"},
      {"rSOCKS4", {3, 49, 113, 17}, "SOCKS4"},
      {"rSOCKS5", {3, 72, 113, 17}, "SOCKS5"},
      {"rSOCKS45", {43, 3, 113, 17}, "SOCKS(4/5)"},
      {"Label7", {0, 282, 447, 13}, nullptr},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    // Looked up by object name, so renaming a widget breaks the test here. The assertion after it
    // ends the test before a null pointer is used.
    QWidget* widget = Find<QWidget>(place.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), place.geometry);
    if (place.text != nullptr) {
      // Reading the text as a Qt property lets one line serve push buttons and radio buttons
      // alike.
      EXPECT_EQ(widget->property("text").toString(), QString::fromLatin1(place.text));
    }
  }
  // The sizes above were drawn for Tahoma at 11 pixels.
  EXPECT_EQ(Form->font().pixelSize(), 11);
  // The family is checked just where this font file exists; elsewhere another font stands in, and
  // the test of the fallback font covers the fit of the captions.
  if (std::filesystem::exists("/usr/share/wine/fonts/tahoma.ttf")) {
    EXPECT_EQ(Form->font().family(), QStringLiteral("Tahoma"));
  }
  EXPECT_TRUE(Memo("Memo2")->isReadOnly());
  EXPECT_FALSE(Memo("Memo1")->isReadOnly());
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 0"));
  EXPECT_EQ(LabelText("Label5"), QStringLiteral("Checked: 0"));
  EXPECT_EQ(LabelText("Label9"), QStringLiteral("Threads: 0"));
  EXPECT_EQ(LabelText("Label6"), QStringLiteral("Good: 0"));
  // Intervals are in milliseconds, so SaveFile fires every 15 seconds once started. With no run
  // under way both timers must be idle.
  EXPECT_EQ(Timer("Timer1")->interval(), 100);
  EXPECT_EQ(Timer("SaveFile")->interval(), 15000);
  EXPECT_FALSE(Timer("Timer1")->isActive());
  EXPECT_FALSE(Timer("SaveFile")->isActive());
}

TEST_F(WindowTest, TabMovesThroughTheControlsInTheirOrder) {
  OpenWindow();
  const char* order[] = {"Button1", "Memo2",   "Edit1",   "Edit2",   "Edit3",
                         "Button2", "Button3", "Button4", "Button6", "Memo1"};
  Button("Button1")->setFocus();
  // The keys below go to whichever widget has the focus, and there is none until the window is
  // active. Without this wait focusWidget() could be null.
  ASSERT_TRUE(apptest::WaitUntil([&] { return Button("Button1")->hasFocus(); }));
  // Nine Tabs for ten controls. Each is sent to the widget that now has the focus, so a control
  // that keeps Tab for itself fails at its own step. Memo1 comes last and is never asked to pass
  // Tab on.
  for (std::size_t i = 1; i < std::size(order); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Find<QWidget>(order[i]))
        << "after " << order[i - 1] << " focus went to "
        << QApplication::focusWidget()->objectName().toStdString();
  }
}

TEST_F(WindowTest, WithoutSettingsFileTheDefaultsShowAndClosingWritesThem) {
  OpenWindow();
  EXPECT_EQ(Edit("Edit1")->text(), QStringLiteral("10"));
  EXPECT_EQ(Edit("Edit2")->text(), QStringLiteral("1000"));
  EXPECT_EQ(Edit("Edit3")->text(), QStringLiteral("1"));
  EXPECT_TRUE(Radio("rAll")->isChecked());
  EXPECT_EQ(Form->TestUrl(), "");
  EXPECT_EQ(Form->Marker(), "");
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
  EXPECT_FALSE(Folder.Exists("ztsettings.ini")) << "loading alone writes nothing";

  // close() returns true when the window accepts closing, which here includes a successful write
  // of the settings.
  EXPECT_TRUE(Form->close());
  const std::string written = Settings();
  EXPECT_NE(written.find("[setup]"), std::string::npos) << written;
  EXPECT_NE(written.find("threads=10"), std::string::npos) << written;
  EXPECT_NE(written.find("timeout=1000"), std::string::npos) << written;
  EXPECT_NE(written.find("error=1"), std::string::npos) << written;
  EXPECT_EQ(written.find("ch_type"), std::string::npos) << "only a click writes the mode";
}

struct AttemptsRow {
  const char* name;
  // The raw text put after "error=" in the file.
  const char* error;
};

class SettingsErrorValue : public WindowTest, public ::testing::WithParamInterface<AttemptsRow> {};

// A number below 1 is corrected quietly: box, getter and file all end at 1 and no message appears.
// A word in the same key is treated differently, as the test after this one shows.
TEST_P(SettingsErrorValue, BelowOneBecomesOneAndIsWrittenBackAsOne) {
  Folder.Write("ztsettings.ini", std::string("[setup]\r\nerror=") + GetParam().error +
                                     "\r\n[check]\r\ncite_url=u\r\n");
  OpenWindow();
  EXPECT_EQ(Edit("Edit3")->text(), QStringLiteral("1"));
  EXPECT_EQ(Form->Attempts(), 1);
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
  EXPECT_EQ(Form->TestUrl(), "u") << "the loading went on past error";
  EXPECT_TRUE(Form->close());
  // The line break is part of the search, so a value such as error=10 would not pass for error=1.
  EXPECT_NE(Settings().find("error=1\r\n"), std::string::npos) << Settings();
}

INSTANTIATE_TEST_SUITE_P(Window, SettingsErrorValue,
                         ::testing::Values(AttemptsRow{"Zero", "0"}, AttemptsRow{"Negative", "-3"}),
                         RowName<AttemptsRow>);

TEST_F(WindowTest, AnErrorValueThatIsAWordIsNamedOverTheWindowAndTheRestLoads) {
  Folder.Write("ztsettings.ini",
               "[setup]\r\nthreads=7\r\nerror=many\r\nch_type=3\r\n"
               "[check]\r\ncite_url=http://127.0.0.1/\r\ncite_url_data=mark\r\n");
  OpenWindow();
  // The box comes up only after the window is shown, so it may not be there yet when OpenWindow
  // returns.
  ASSERT_TRUE(apptest::WaitUntil([&] { return !Boxes.Errors().empty(); }));
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_EQ(Boxes.Errors()[0], QStringLiteral("''many'' is not a valid integer value in [setup] "
                                              "error of ") +
                                   QString::fromStdString(Folder.File("ztsettings.ini")));
  EXPECT_TRUE(Boxes.ShownBoxes()[0].overVisibleWindow)
      << "the box stands over the window, not alone before it exists";
  EXPECT_EQ(Edit("Edit1")->text(), QStringLiteral("7"));
  // Box and getter differ on purpose: the box keeps the text from the file for the operator to
  // correct, while the attempts in force are 1.
  EXPECT_EQ(Edit("Edit3")->text(), QStringLiteral("many"));
  EXPECT_EQ(Form->Attempts(), 1);
  // The keys after the bad one load, so a run can still find good proxies.
  EXPECT_EQ(Form->TestUrl(), "http://127.0.0.1/");
  EXPECT_EQ(Form->Marker(), "mark");
  EXPECT_TRUE(Radio("rSOCKS5")->isChecked());
  EXPECT_EQ(Form->Mode(), CheckMode::SOCKS5);
  EXPECT_TRUE(Form->isVisible()) << "the window opens all the same";
}

// A settings file past what one may hold is not read: the window opens with
// the defaults and names the file over it.
TEST_F(WindowTest, ASettingsFilePastTheCapIsNamedAndTheDefaultsLoad) {
  Folder.Write("ztsettings.ini", std::string(files::kIniMaxBytes, '\n') + "[setup]\nthreads=7\n");
  OpenWindow();
  ASSERT_TRUE(apptest::WaitUntil([&] { return !Boxes.Errors().empty(); }));
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_EQ(Boxes.Errors()[0], QStringLiteral("Settings file \"") +
                                   QString::fromStdString(Folder.File("ztsettings.ini")) +
                                   QStringLiteral("\" is over 1 MiB, more than a settings file "
                                                  "may hold; it was not read"));
  EXPECT_EQ(Edit("Edit1")->text(), QStringLiteral("10"));
  EXPECT_TRUE(Form->isVisible());
  // The file was not read, so it is not written either: the close leaves
  // it as it was and is not held up by a write that could never succeed.
  const std::string before = Folder.Read("ztsettings.ini");
  Form->close();
  EXPECT_FALSE(Form->isVisible()) << "the window closes";
  EXPECT_EQ(Boxes.Errors().size(), 1u) << "no box for a write the close did not make";
  EXPECT_EQ(Folder.Read("ztsettings.ini"), before);
}

struct ModeRow {
  const char* name;
  const char* chType;
  // Object name of the radio button that must be checked.
  const char* selected;
  CheckMode mode;
  const char* fileAfter;  // the ch_type line the file holds after start-up
};

class SettingsModeValue : public WindowTest, public ::testing::WithParamInterface<ModeRow> {};

// A valid ch_type is written back as a plain decimal number at start-up, so 0x3 becomes 3. A value
// that names no mode, such as 7 or a word, selects ALL but stays in the file as it was. Only the
// hex row can show the rewriting, since 2 and 4 read the same before and after.
TEST_P(SettingsModeValue, SelectsItsButtonAndRewritesOnlyValidModes) {
  const ModeRow& row = GetParam();
  Folder.Write("ztsettings.ini", std::string("[setup]\r\nch_type=") + row.chType + "\r\n");
  OpenWindow();
  EXPECT_TRUE(Radio(row.selected)->isChecked());
  EXPECT_EQ(Form->Mode(), row.mode);
  // Searching up to the line break compares the whole value; an untouched "ch_type=0x3" would not
  // match "ch_type=3".
  EXPECT_NE(Settings().find(std::string("ch_type=") + row.fileAfter + "\r\n"), std::string::npos)
      << Settings();
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Window, SettingsModeValue,
    ::testing::Values(ModeRow{"HexThree", "0x3", "rSOCKS5", CheckMode::SOCKS5, "3"},
                      ModeRow{"Two", "2", "rSOCKS4", CheckMode::SOCKS4, "2"},
                      ModeRow{"Four", "4", "rSOCKS45", CheckMode::SOCKS45, "4"},
                      ModeRow{"SevenIsNoMode", "7", "rAll", CheckMode::ALL, "7"},
                      ModeRow{"AWord", "socks", "rAll", CheckMode::ALL, "socks"}),
    RowName<ModeRow>);

// Unlike a bad error value, a bad thread count raises no box at opening. It waits in its edit
// until Start refuses it, and closing saves it unchanged instead of replacing it with a default.
TEST_F(WindowTest, ThreadsWordIsShownRefusedByStartAndWrittenBack) {
  Folder.Write("ztsettings.ini", "[setup]\r\nthreads=lots\r\n");
  OpenWindow();
  EXPECT_EQ(Edit("Edit1")->text(), QStringLiteral("lots"));
  Paste(QStringLiteral("127.0.0.1:1\n"));
  Click("Button2");
  // Exactly one box in all, counted from the opening on. The file has no test address either, yet
  // the message is about the thread count, so that is what Start reports first.
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_EQ(Boxes.Errors()[0], QStringLiteral("''lots'' is not a valid integer value"));
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Start"));
  EXPECT_TRUE(Form->close());
  EXPECT_NE(Settings().find("threads=lots\r\n"), std::string::npos) << Settings();
}

TEST_F(WindowTest, QuotedMarkerLosesItsQuotes) {
  Folder.Write(
      "ztsettings.ini",
      "[check]\r\ncite_url=http://127.0.0.1:9/page\r\ncite_url_data=\"Example Domain\"\r\n");
  OpenWindow();
  EXPECT_EQ(Form->TestUrl(), "http://127.0.0.1:9/page");
  EXPECT_EQ(Form->Marker(), "Example Domain");
}

TEST_F(WindowTest, ModeClickChangesTheModeAndTheFileAtOnce) {
  // The leading comment and the threads key are there to show that a mode click leaves the other
  // lines alone.
  Folder.Write("ztsettings.ini", "; kept\r\n[setup]\r\nthreads=5\r\n");
  OpenWindow();
  Click("rHTTP");
  EXPECT_EQ(Form->Mode(), CheckMode::HTTP);
  EXPECT_NE(Settings().find("ch_type=1"), std::string::npos) << Settings();
  Click("rSOCKS45");
  EXPECT_EQ(Form->Mode(), CheckMode::SOCKS45);
  EXPECT_TRUE(Radio("rSOCKS45")->isChecked());
  EXPECT_FALSE(Radio("rHTTP")->isChecked());
  const std::string written = Settings();
  EXPECT_NE(written.find("ch_type=4"), std::string::npos) << written;
  EXPECT_EQ(written.find("ch_type=1"), std::string::npos) << "the key is replaced where it stands";
  // rfind with position 0 can match only at the very start, so this asks whether the file still
  // begins with the comment line.
  EXPECT_EQ(written.rfind("; kept\r\n", 0), 0u) << "the rest of the file stays";
  EXPECT_TRUE(Boxes.ShownBoxes().empty());
}

TEST_F(WindowTest, CountErrorBoxReadsEveryChange) {
  OpenWindow();
  TypeInto("Edit3", QStringLiteral("3"));
  EXPECT_EQ(Form->Attempts(), 3);
  EXPECT_TRUE(Boxes.ShownBoxes().empty());

  // Deleting the last digit: the conversion error with nothing between the
  // quotes, and the attempts keep their value until a digit is typed.
  QLineEdit* box = Edit("Edit3");
  box->setFocus();
  // End puts the cursor behind the 3, so that Backspace removes it and leaves the box empty.
  QTest::keyClick(box, Qt::Key_End);
  QTest::keyClick(box, Qt::Key_Backspace);
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_EQ(Boxes.Errors()[0], QStringLiteral("'''' is not a valid integer value"));
  EXPECT_EQ(Form->Attempts(), 3);
  EXPECT_TRUE(Form->isVisible());

  // The box is empty at this point, so the 0 makes its whole text "0", which is below 1 and is
  // replaced at once. The correction shows no box: the error count stays at the one from the empty
  // text.
  QTest::keyClicks(box, QStringLiteral("0"));
  EXPECT_EQ(box->text(), QStringLiteral("1")) << "a value below 1 becomes 1";
  EXPECT_EQ(Form->Attempts(), 1);
  EXPECT_EQ(Boxes.Errors().size(), 1u);

  // Only typing is filtered. Text set from the settings file still gets in, as "many" does in the
  // test of the word value.
  QTest::keyClicks(box, QStringLiteral("x"));
  EXPECT_EQ(box->text(), QStringLiteral("1")) << "typing admits digits only";
}

TEST_F(WindowTest, ProxyCountFollowsThePastedLines) {
  OpenWindow();
  QString ten;
  for (int i = 1; i <= 10; ++i) ten += QStringLiteral("10.0.0.%1:8080\r\n").arg(i);
  // Drops the last "\r\n", so the tenth address ends without a line break.
  ten.chop(2);
  Paste(ten);
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 10"));

  Memo("Memo1")->clear();
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 0"));
  Paste(ten + QStringLiteral("\r\n"));
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 10")) << "a final break adds no line";
  // The cursor stands after the final break, so Return adds a second one. Text behind the last
  // break counts only if there is any: ten lines and one break give 10, and one more break closes
  // an empty eleventh line.
  QTest::keyClick(Memo("Memo1"), Qt::Key_Return);
  EXPECT_EQ(LabelText("Label4"), QStringLiteral("Proxy count: 11"))
      << "an empty line typed after the break is a line";
}

TEST_F(WindowTest, LinkLabelOpensTheReadmeBesideTheProgram) {
  Folder.Write("README.md", "# here\n");
  OpenWindow();
  QLabel* link = Find<QLabel>("Label7");
  // Label7 is 447 wide, so its top right corner is (446, 0) and the click lands at (443, 6), on
  // the right end of the caption. A click in the middle of the strip would miss the link.
  QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().topRight() + QPoint(-3, 6));
  ASSERT_EQ(Boxes.Opened().size(), 1u);
  EXPECT_EQ(Boxes.Opened()[0],
            QUrl::fromLocalFile(QString::fromStdString(Folder.File("README.md"))));
}

TEST(HomePage, IsTheReadmeOfTheProgramWhereverItIsInstalled) {
  // A build tree has the README beside the program; an installed program
  // in bin/ has it in share/doc/zentrelix/. No path of the build machine
  // is compiled in: without either the link opens nothing.
  apptest::TempFolder root;
  std::filesystem::create_directories(root.File("bin"));
  // The folder is handed over with its trailing slash, here as in the build tree check below.
  const std::string bin = root.File("bin") + "/";
  EXPECT_FALSE(HomePageUrl(bin).isValid());

  std::filesystem::create_directories(root.File("share/doc/zentrelix"));
  root.Write("share/doc/zentrelix/README.md", "# installed\n");
  EXPECT_EQ(
      HomePageUrl(bin),
      QUrl::fromLocalFile(QString::fromStdString(root.File("share/doc/zentrelix/README.md"))));

  // With both files present the one beside the program wins over the one in share/doc.
  root.Write("bin/README.md", "# beside\n");
  EXPECT_EQ(HomePageUrl(bin),
            QUrl::fromLocalFile(QString::fromStdString(root.File("bin/README.md"))));

  const char* binaryDir = std::getenv("ZENTRELIX_TEST_BINARY_DIR");
  // Building a std::string from a null pointer is undefined, so the test must end here if the
  // variable is not set.
  ASSERT_NE(binaryDir, nullptr);
  EXPECT_TRUE(HomePageUrl(std::string(binaryDir) + "/src/app/").isValid())
      << "the build places the README beside the program";
}

TEST_F(WindowTest, TheLinkTakesOnlyTheClicksOnItsText) {
  // The link's strip runs over the bottom pixels of Load List, Parse and
  // Clear; a click there belongs to the button.
  OpenWindow();
  Paste(QStringLiteral("junk 10.0.0.1:3128 junk"));
  QLabel* link = Find<QLabel>("Label7");
  // The strip starts at y 282, so this is 285 in the window. The buttons cover 263 to 287, which
  // makes it y 22 in a button's own coordinates, hence the subtraction of y() in each click.
  const int overlap = link->geometry().top() + 3;  // inside the link's strip

  QPushButton* load = Button("Button1");
  QTest::mouseClick(load, Qt::LeftButton, {}, QPoint(load->width() / 2, overlap - load->y()));
  EXPECT_EQ(Boxes.OpenFilesCalls(), 1) << "Load List got its click";

  QPushButton* parse = Button("Button6");
  // The order of the three clicks matters: Parse needs the pasted junk still in the memo to show
  // an effect, and Clear needs the address that Parse leaves.
  QTest::mouseClick(parse, Qt::LeftButton, {}, QPoint(parse->width() / 2, overlap - parse->y()));
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QStringLiteral("10.0.0.1:3128")) << "Parse ran";

  QPushButton* clear = Button("Button4");
  QTest::mouseClick(clear, Qt::LeftButton, {}, QPoint(clear->width() / 2, overlap - clear->y()));
  EXPECT_EQ(Memo("Memo1")->toPlainText(), QString()) << "Clear ran";
  EXPECT_TRUE(Boxes.Opened().empty()) << "none of these clicks opened the link";

  // Where the link's strip lies over nothing but the window, it is not the
  // link either; on its text it is.
  EXPECT_FALSE(link->mask().contains(QPoint(link->width() / 2, 6)));
  // The middle and the left end of the strip are outside the mask, which covers the caption at the
  // right.
  EXPECT_FALSE(link->mask().contains(QPoint(2, 6)));
  const QPoint onText = link->rect().topRight() + QPoint(-3, 6);
  EXPECT_TRUE(link->mask().contains(onText));
  QTest::mouseClick(link, Qt::LeftButton, {}, onText);
  EXPECT_EQ(Boxes.OpenFilesCalls(), 1);
  // The click before this one found no README and opened nothing. The same click now opens one, so
  // the address is looked up at each click and not once at start-up.
  Folder.Write("README.md", "# here\n");
  QTest::mouseClick(link, Qt::LeftButton, {}, onText);
  EXPECT_EQ(Boxes.Opened().size(), 1u);
}

TEST_F(WindowTest, WithoutTahomaTheModeCaptionsFitTheirPlaces) {
  // Another distribution without Tahoma: the fallback must keep
  // "SOCKS(4/5)" whole inside the frame and "ALL" clear of it.
  OpenWindow();
  const QFont fallback = FallbackWindowFont();
  EXPECT_EQ(fallback.pixelSize(), 11);
  Form->setFont(fallback);
  // Lets the font change reach the child widgets before they are measured.
  QCoreApplication::processEvents();
  QRadioButton* all = Radio("rAll");
  QRadioButton* socks45 = Radio("rSOCKS45");
  QWidget* frame = Find<QWidget>("GroupBox2");
  // If the buttons did not take over the form's font, the figures below would describe the old one
  // and prove nothing.
  ASSERT_EQ(socks45->font().family(), fallback.family());
  // Right end of a caption in the frame's coordinates: the button's x, plus where the style starts
  // the contents, plus the width of the text in the button's current font.
  const auto captionEnd = [](QRadioButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect text =
        button->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
    return button->x() + text.left() + button->fontMetrics().horizontalAdvance(button->text());
  };
  // Left edge of the round mark, in the same coordinates. The widget itself can't be used for
  // this, because the two buttons overlap: rAll covers x 3 to 115 and rSOCKS45 starts at 43.
  const auto markStart = [](QRadioButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    return button->x() +
           button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button).left();
  };
  std::printf("%s: ALL ends at %d, the SOCKS(4/5) mark starts at %d, SOCKS(4/5) ends at %d of %d\n",
              fallback.family().toStdString().c_str(), captionEnd(all), markStart(socks45),
              captionEnd(socks45), frame->contentsRect().right());
  // The button's own width doesn't protect the caption: 43 + 113 = 156 reaches past the 124 pixels
  // of GroupBox2, and what lies beyond the frame is cut off.
  EXPECT_LE(captionEnd(socks45), frame->contentsRect().right())
      << fallback.family().toStdString() << ": \"SOCKS(4/5)\" is cut by the frame";
  // Asks for two pixels of air. With the mark at the very left of its button, at 43, "ALL" would
  // have to end at 41 or before.
  EXPECT_LE(captionEnd(all) + 2, markStart(socks45))
      << fallback.family().toStdString() << ": \"ALL\" touches its neighbour";
}

// A folder whose settings file name is taken by a folder: writing it fails
// for every user, root included.
TEST_F(WindowTest, UnwritableSettingsKeepTheWindowOpenAtClose) {
  std::filesystem::create_directory(Folder.File("ztsettings.ini"));
  OpenWindow();
  EXPECT_TRUE(Boxes.ShownBoxes().empty()) << "an unreadable file gives the defaults quietly";
  // A run needs a test address and marker, which only the file gives.
  Form.reset();
  std::filesystem::remove(Folder.File("ztsettings.ini"));
  Folder.Write("ztsettings.ini", "[check]\r\ncite_url=http://127.0.0.1:9/\r\ncite_url_data=m\r\n");
  OpenWindow();
  // The window has loaded its settings by now, so swapping the file for a folder leaves the run
  // its test address and marker but makes every later write fail.
  std::filesystem::remove(Folder.File("ztsettings.ini"));
  std::filesystem::create_directory(Folder.File("ztsettings.ini"));

  Paste(QStringLiteral("1.2.3.4:80\r\n"));
  Edit("Edit1")->setText(QStringLiteral("0"));  // a run without workers lasts until stopped
  Click("Button2");
  ASSERT_EQ(Button("Button2")->text(), QStringLiteral("Stop"));

  const QString expected =
      QStringLiteral("Unable to write to ") + QString::fromStdString(Folder.File("ztsettings.ini"));
  // Closing stops the run first and writes second. The failed write refuses the close, so the
  // operator is left with an open, idle window and the reason in a box.
  EXPECT_FALSE(Form->close());
  ASSERT_EQ(Boxes.Errors().size(), 1u);
  EXPECT_EQ(Boxes.Errors()[0], expected);
  EXPECT_TRUE(Form->isVisible());
  EXPECT_EQ(Button("Button2")->text(), QStringLiteral("Start")) << "the run was stopped first";
  EXPECT_FALSE(Timer("Timer1")->isActive());

  // Still usable, and a mode click changes the mode although its write fails.
  Click("rSOCKS5");
  EXPECT_EQ(Form->Mode(), CheckMode::SOCKS5);
  ASSERT_EQ(Boxes.Errors().size(), 2u);
  EXPECT_EQ(Boxes.Errors()[1], expected);

  // A later close tries again.
  EXPECT_FALSE(Form->close());
  EXPECT_EQ(Boxes.Errors().size(), 3u);
  // With the folder out of the way the name is free again, and the same close now succeeds and
  // saves the 0 set in Edit1 above.
  std::filesystem::remove(Folder.File("ztsettings.ini"));
  EXPECT_TRUE(Form->close());
  EXPECT_NE(Settings().find("threads=0"), std::string::npos) << Settings();
}

// EnsureSettingsFile fills a gap and never merges: a file with a single key stays byte for byte as
// it was, without the missing keys being added.
TEST(StartUp, PlacesASettingsFileWithAWorkingTestAddressOnlyWhenMissing) {
  apptest::TempFolder folder;
  EnsureSettingsFile(folder.Folder());
  const std::string fresh = folder.Read("ztsettings.ini");
  for (const char* line : {"threads=10", "timeout=1000", "error=1", "ch_type=0",
                           "cite_url=http://example.com/", "cite_url_data=Example Domain"}) {
    EXPECT_NE(fresh.find(line), std::string::npos) << line << " in\n" << fresh;
  }

  folder.Write("ztsettings.ini", "[setup]\r\nthreads=3\r\n");
  EnsureSettingsFile(folder.Folder());
  EXPECT_EQ(folder.Read("ztsettings.ini"), "[setup]\r\nthreads=3\r\n")
      << "an existing file is kept";

  // A window started on the placed file checks against the test address.
  apptest::TempFolder other;
  EnsureSettingsFile(other.Folder());
  apptest::FakeDialogs boxes;
  // Constructed but never shown, so the settings are read by the constructor itself. The dialogs
  // are declared first and therefore outlive the form that was given them.
  TForm1 form(other.Folder(), boxes);
  EXPECT_EQ(form.TestUrl(), "http://example.com/");
  EXPECT_EQ(form.Marker(), "Example Domain");
  EXPECT_TRUE(boxes.ShownBoxes().empty());
}

}  // namespace
