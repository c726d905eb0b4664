// Renders the window in every phase, light and dark, and the marks, to PNG files for
// review: vorlan_ui_shots [folder] (default /tmp/vorlan-ui-shots). Run it under a display
// (Tests/Support/with-xvfb) or offscreen.

#include "UiHarness.h"

#include <filesystem>
#include <iostream>

#include <QDir>
#include <QPainter>
#include "VorlanAgent/UI/MenuBarGlyph.h"
#include "VorlanAgent/UI/Theme.h"
#include "VorlanAgent/UI/TrayPanel.h"
#include "VorlanAgent/UI/VorlanMark.h"

using namespace vorlan;
using namespace vorlan::uitest;

int main(int argc, char** argv) {
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString("/tmp/vorlan-ui-shots");
  QDir().mkpath(folder);
  // QApplication keeps references to the count and the array, so both must outlive it. The output
  // folder stays out of what Qt parses.
  int qargc = 1;
  char name[] = "vorlan_ui_shots";
  char* qargv[] = {name, nullptr};
  QApplication app(qargc, qargv);

  struct Shot {
    const char* name;
    Kind kind;
    // Runs between make and open, so the window's first refresh already sees the changed state;
    // null means the phase is shown as make left it.
    std::function<void(UiHarness&)> tweak;
  };
  const std::vector<Shot> shots = {
      {"notAdded", Kind::notAdded, nullptr},
      {"waiting", Kind::waiting, nullptr},
      {"confirming", Kind::confirming, [](UiHarness& u) { u.countdown = 7; }},
      {"needsPermission", Kind::needsPermission, nullptr},
      {"ready", Kind::ready, nullptr},
      {"inSession", Kind::inSession, nullptr},
      {"paused", Kind::paused, nullptr},
      {"offline", Kind::offline,
       [](UiHarness& u) {
         u.model().errorMessage.set("Vorlan can't reach the service. Check your connection.");
       }},
      {"notice-and-error", Kind::ready,
       [](UiHarness& u) {
         u.model().notice.set("This Mac was removed from your account.");
         u.model().errorMessage.set("The service didn't answer. Try again in a moment.");
       }},
      {"working", Kind::notAdded, [](UiHarness& u) { u.model().isWorking.set(true); }},
      {"settings", Kind::ready, [](UiHarness& u) { u.model().showingSettings.set(true); }},
      {"settings-notAdded", Kind::notAdded, [](UiHarness& u) { u.model().showingSettings.set(true); }},
      {"ready-setup-rows", Kind::ready,
       [](UiHarness& u) { u.model().openAtLogin.set(LoginItemStatus::notRegistered); }},
  };
  for (auto appearance : {Appearance::light, Appearance::dark}) {
    // The theme is shared by the whole process, so the override is set before this pass builds its
    // first window.
    Theme::current().setAppearanceOverride(appearance);
    const QString suffix = appearance == Appearance::dark ? "-dark" : "-light";
    for (const auto& shot : shots) {
      // A fresh harness for each shot keeps one shot's settings and errors out of the next.
      UiHarness u;
      u.make(shot.kind);
      if (shot.tweak) shot.tweak(u);
      auto& w = u.open();
      w.show();
      // Model changes refresh the window through the event loop, so queued work runs first; the
      // direct refresh and second flush then settle the picture before the grab.
      u.flush();
      w.refreshNow();
      u.flush();
      const QString file = folder + "/" + shot.name + suffix + ".png";
      // The first window shot that fails to save ends the run with exit code 1.
      if (!w.grab().save(file)) {
        std::cerr << "could not write " << file.toStdString() << "\n";
        return 1;
      }
      std::cout << file.toStdString() << " " << w.width() << "x" << w.height() << "\n";
    }
    // The tray panel in the phases whose content differs.
    for (auto kind : {Kind::notAdded, Kind::ready, Kind::inSession, Kind::paused, Kind::offline}) {
      UiHarness u;
      u.make(kind);
      TrayPanel panel(u.model(), u.recording(), nullptr);
      panel.refresh();
      // Sized after the refresh, so the panel fits this phase's content.
      panel.adjustSize();
      panel.show();
      u.flush();
      // The name carries the enum's number, so reordering Kind renames these files.
      const QString file = folder + "/tray-" + QString::number(int(kind)) + suffix + ".png";
      panel.grab().save(file);
      std::cout << file.toStdString() << " " << panel.width() << "x" << panel.height() << "\n";
    }
  }
  // The marks, enlarged so their drawing can be checked by eye.
  VorlanMark::image(256).save(folder + "/mark-256.png");
  // Four cells of 80: each 72-pixel glyph has a margin of 4 on both sides, putting their left
  // edges at 4, 84, 164 and 244.
  QImage glyphs(4 * 80, 80, QImage::Format_ARGB32_Premultiplied);
  glyphs.fill(Qt::white);
  {
    // The painter's scope ends before the save, so drawing is finished when the image is written.
    QPainter p(&glyphs);
    int x = 0;
    // Left to right: idle, paused, in session, then both flags together.
    for (auto [inSession, paused] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
      p.drawImage(QPoint(x + 4, 4), MenuBarGlyph::image(inSession, paused, 72));
      x += 80;
    }
  }
  glyphs.save(folder + "/glyphs.png");
  return 0;
}
