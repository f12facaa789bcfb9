// The results window's first place, on the offscreen platform's screens:
// a wide one that holds the main window and the results window side by
// side, and a small one that does not.
#include <unistd.h>
#include <QRect>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/placement.h"
#include "app/resultswindow.h"
#include "apptest.h"

namespace {

using apptest::WindowTest;

const QRect kWide(0, 0, 1400, 900);
const QRect kSmall(1400, 0, 800, 600);

class ScreensTest : public WindowTest {
 protected:
  ResultsWindow* Results() const { return Form->findChild<ResultsWindow*>("ResultsWindow"); }
  static QScreen* ScreenAt(const QRect& area) {
    for (QScreen* screen : QGuiApplication::screens())
      if (screen->geometry() == area) return screen;
    return nullptr;
  }
  // Opens the main window on the screen, then the results window.
  void OpenOn(const QRect& area) {
    QScreen* screen = ScreenAt(area);
    ASSERT_NE(screen, nullptr) << "the platform's screens are not the ones asked for";
    Form = std::make_unique<TForm1>(Folder.Folder(), Boxes);
    Form->move(area.topLeft() + QPoint(10, 10));
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    ASSERT_EQ(Form->screen(), screen);
    QTest::keyClick(Form.get(), Qt::Key_R, Qt::ControlModifier);
    ASSERT_NE(Results(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Results()));
  }
};

TEST_F(ScreensTest, TheResultsWindowFirstOpensBesideTheMainWindowAndWhollyOnItsScreen) {
  OpenOn(kWide);
  const QRect available = Form->screen()->availableGeometry();
  const QRect main = Form->frameGeometry();
  const QRect results = Results()->frameGeometry();
  EXPECT_EQ(Form->size(), QSize(447, 295)) << "the main window keeps its size";
  EXPECT_TRUE(available.contains(results))
      << results.x() << "," << results.y() << " " << results.width() << "x" << results.height();
  EXPECT_FALSE(results.intersects(main))
      << results.x() << "," << results.y() << " over the main window at " << main.x() << ","
      << main.y();
}

TEST_F(ScreensTest, OnAScreenTooSmallForBothSideBySideItIsStillWhollyOnIt) {
  OpenOn(kSmall);
  const QRect available = Form->screen()->availableGeometry();
  EXPECT_EQ(available, kSmall);
  const QRect results = Results()->frameGeometry();
  EXPECT_TRUE(available.contains(results))
      << results.x() << "," << results.y() << " " << results.width() << "x" << results.height();
  EXPECT_EQ(Results()->screen(), Form->screen());
}

// A place remembered from the last time is kept, not placed anew.
TEST_F(ScreensTest, APlaceRememberedIsKept) {
  OpenOn(kWide);
  Results()->move(40, 30);
  Results()->resize(700, 400);
  ASSERT_TRUE(apptest::WaitUntil([&] { return Results()->pos() == QPoint(40, 30); }));
  Form.reset();
  OpenOn(kWide);
  EXPECT_EQ(Results()->pos(), QPoint(40, 30));
  EXPECT_EQ(Results()->size(), QSize(700, 400));
}

// The side with room for the whole window is taken, level with the other
// window's top; a side with less room cuts the window to it.
TEST(PlaceBesideTest, TakesTheSideWhereMostOfTheWindowShows) {
  const QSize wanted(904, 484);
  const QSize least(600, 200);
  struct Case {
    const char* name;
    QRect main;
    QRect place;
  };
  const Case cases[] = {
      {"room on the right", QRect(10, 20, 451, 299), QRect(469, 20, 904, 484)},
      {"room on the left", QRect(940, 20, 451, 299), QRect(28, 20, 904, 484)},
      {"room below alone", QRect(474, 300, 451, 299), QRect(474, 607, 904, 293)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlaceBeside(c.main, wanted, least, kWide), c.place);
  }
}

}  // namespace

// The offscreen platform with the two screens above, written where the
// test's temporary files go before the application starts.
int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string config = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                             "/zentrelix-screens-" + std::to_string(getpid()) + ".json";
  {
    std::ofstream out(config);
    out << R"({"synchronousWindowSystemEvents": false, "windowFrameMargins": true, "screens": [)"
        << R"({"name": "Wide", "x": 0, "y": 0, "width": 1400, "height": 900, "logicalDpi": 96,)"
        << R"( "logicalBaseDpi": 96, "dpr": 1},)"
        << R"({"name": "Small", "x": 1400, "y": 0, "width": 800, "height": 600,)"
        << R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  }
  qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.c_str());
  QApplication app(argc, argv);
  std::remove(config.c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
