// The in-session dot in the agent's real window on an X server, managed by openbox: its pulse
// rests while the window cannot be seen (fully covered, minimised) and runs while any of it
// shows.
#include <gtest/gtest.h>

#include "UiHarness.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "VorlanAgent/UI/StatusDot.h"
#include "VorlanAgent/UI/Theme.h"

using namespace vorlan;

namespace {

class StatusDotWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "xcb");
    uitest::ensureApplication();
    // openbox announces itself on the root window before its start-up is over, and a window
    // mapped in that time can stay unmapped for good; it runs its start-up command once over.
    ready_ = new QTemporaryDir;
    const QString readyFile = ready_->filePath("openbox-ready");
    wm_ = new QProcess;
    wm_->start("openbox", {"--sm-disable", "--startup", "touch '" + readyFile + "'"});
    ASSERT_TRUE(wm_->waitForStarted(10000)) << "openbox did not start";
    for (int i = 0; i < 200 && !QFile::exists(readyFile); ++i) QTest::qWait(50);
    ASSERT_TRUE(QFile::exists(readyFile)) << "openbox did not finish starting";
  }
  static void TearDownTestSuite() {
    wm_->terminate();
    wm_->waitForFinished(5000);
    delete wm_;
    wm_ = nullptr;
    delete ready_;
    ready_ = nullptr;
  }
  void SetUp() override { Theme::current().setReduceMotion(false); }

  static QProcess* wm_;
  static QTemporaryDir* ready_;
};
QProcess* StatusDotWindowTest::wm_ = nullptr;
QTemporaryDir* StatusDotWindowTest::ready_ = nullptr;

// A plain top-level window over the screen at `area`, placed there exactly (not managed).
std::unique_ptr<QWidget> cover(const QRect& area) {
  auto w = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::X11BypassWindowManagerHint);
  w->setStyleSheet("background: #303030");
  w->setGeometry(area);
  w->show();
  w->raise();
  return w;
}

// Opens the window in session and waits until it is on the screen; its dot, or null.
StatusDot* openInSession(uitest::UiHarness& u) {
  u.make(uitest::Kind::inSession);
  auto& w = u.open();
  if (!QTest::qWaitForWindowExposed(&w, 10000)) return nullptr;
  return w.findChild<StatusDot*>("statusDot");
}

TEST_F(StatusDotWindowTest, PulsesOnlyWhileTheWindowCanBeSeen) {
  uitest::UiHarness u;
  auto* dot = openInSession(u);
  ASSERT_NE(dot, nullptr) << "no window with a dot on the screen";
  ASSERT_TRUE(dot->isPulsing());
  auto& w = *u.window;

  const QRect frame = w.frameGeometry();
  const QRect dotArea(dot->mapToGlobal(QPoint(0, 0)), dot->size());
  {
    // Partly covered, the dot included: still pulsing, as what shows of the window is live.
    auto part = cover(QRect(frame.topLeft(), QSize(frame.width(), frame.height() / 2)) | dotArea);
    QTest::qWait(500);
    EXPECT_FALSE(dot->isCovered());
    EXPECT_TRUE(dot->isPulsing());
  }
  {
    auto whole = cover(frame.adjusted(-20, -20, 20, 20));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dot->isPulsing(); }, 5000)) << "kept pulsing under a cover";
    EXPECT_TRUE(dot->isCovered());
    // A cover's own paints or a moment's wait do not bring it back.
    QTest::qWait(2000);
    EXPECT_FALSE(dot->isPulsing());
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return dot->isPulsing(); }, 5000))
      << "did not pulse again once uncovered";
  EXPECT_FALSE(dot->isCovered());

  w.showMinimized();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !dot->isPulsing(); }, 5000)) << "kept pulsing while minimised";
  w.showNormal();
  w.raise();
  w.activateWindow();
  EXPECT_TRUE(QTest::qWaitFor([&] { return dot->isPulsing(); }, 5000)) << "did not pulse again once restored";
}

// Being covered is not leaving the screen: a pulse that was on goes on once uncovered, even
// with reduce motion turned on meanwhile, and a phase change while covered takes effect.
TEST_F(StatusDotWindowTest, UncoveringResumesThePulseThatWasOn) {
  struct Row {
    const char* name;
    bool reduceMotionWhileCovered;
    uitest::Kind phaseWhileCovered;
    bool pulsingOnceUncovered;
  } rows[] = {
      {"reduce motion turned on while covered", true, uitest::Kind::inSession, true},
      {"paused while covered", false, uitest::Kind::paused, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Theme::current().setReduceMotion(false);
    uitest::UiHarness u;
    auto* dot = openInSession(u);
    ASSERT_NE(dot, nullptr) << "no window with a dot on the screen";
    ASSERT_TRUE(dot->isPulsing());
    auto& w = *u.window;
    {
      auto whole = cover(w.frameGeometry().adjusted(-20, -20, 20, 20));
      ASSERT_TRUE(QTest::qWaitFor([&] { return dot->isCovered(); }, 5000));
      Theme::current().setReduceMotion(r.reduceMotionWhileCovered);
      AgentPhase p;
      p.kind = r.phaseWhileCovered;
      dot->setPhase(p);
      EXPECT_FALSE(dot->isPulsing());
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dot->isCovered(); }, 5000));
    QTest::qWait(300);
    EXPECT_EQ(dot->isPulsing(), r.pulsingOnceUncovered);
  }
  Theme::current().setReduceMotion(false);
}

}  // namespace
