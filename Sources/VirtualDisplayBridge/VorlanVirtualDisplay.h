#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace vorlan::platform {

// One virtual display on the X display of $DISPLAY, made with RandR: a mode of the requested
// pixel size on the screen's main output, the screen resized to it, and a RandR monitor named
// "VORLAN-" + the serial in eight hex digits declared over it as the primary monitor (the
// serial's high half is our vendor number 0x564C; the monitor's number is the display's
// identifier). The monitor carries the millimetre size, so the claimed density is 110 points
// per inch; X11 renders every mode at one pixel per pixel, so a hiDPI display is simply twice
// as many pixels.
//
// Every change is recorded in the display's state file (ScreenStateFile) before it is made and
// undone by invalidate() or the destructor; changes of a host that ended without undoing them
// (a kill) are undone by cleanUpStale(), which the host's guardian and every new display run.
// While several displays exist (a new one made before the old one ends), the newest shows on
// the outputs but the screen only grows, so the older display keeps its area; when the older
// one ends the newest gets the screen to itself, and when the last one ends the screen returns
// to its recorded configuration.
//
// Single-threaded: one object per process, used on the thread that made it. Failures give
// absent or false and never end the process.
class VorlanVirtualDisplay {
 public:
  struct Mode {
    unsigned width = 0, height = 0;
    double refreshRate = 60;
    bool operator==(const Mode&) const = default;
  };
  struct Millimetres {
    double width = 0, height = 0;
  };

  // A display can be made here: an X server with RandR 1.5 and an output with a CRTC.
  static bool isSupported();
  // Absent unless supported, both sizes are at least 2 and the screen can take the size.
  // `error` receives the reason.
  static std::unique_ptr<VorlanVirtualDisplay> create(const std::string& name, std::uint32_t serial,
                                                      unsigned pixelWidth, unsigned pixelHeight, bool hiDPI,
                                                      std::string* error = nullptr);
  ~VorlanVirtualDisplay();
  VorlanVirtualDisplay(const VorlanVirtualDisplay&) = delete;
  VorlanVirtualDisplay& operator=(const VorlanVirtualDisplay&) = delete;

  // The monitor's identifier (the serial); 0 after invalidate().
  std::uint32_t displayID() const { return display_ ? serial_ : 0; }
  // Removes the display and restores what it changed. Idempotent.
  void invalidate();

  // The server lists the display's monitor with a non-empty area.
  bool isOnlineAndActive() const;
  // Shows the pixel-size mode at the screen's origin on the display's output, with the screen
  // of exactly that size where the other outputs and displays allow it. True when the output
  // shows it.
  bool selectRequestedMode();
  // Whether the output shows the mode and the screen has the display's size (at least that size
  // while another display runs).
  bool showsRequestedMode() const;
  // Every other active output shows the display's top-left corner (it is moved to the
  // origin), or is switched off when its mode is larger; then the screen takes the size.
  bool mirrorOtherDisplays();

  // The connection's descriptor, readable when RandR events arrive; drainOutputEvents() reads
  // them and answers whether an output was connected or switched on meanwhile.
  int eventFd() const;
  bool drainOutputEvents();

  // Restores what displays of hosts that no longer run changed, and removes our monitors that
  // no running host claims. `displayName` empty: $DISPLAY. False when the server or the state
  // file could not be reached.
  static bool cleanUpStale(const std::string& displayName = {}, std::string* error = nullptr);

  // The descriptor's size: 110 points per inch, the width at most 600 mm.
  static Millimetres sizeInMillimetres(unsigned pixelWidth, unsigned pixelHeight, bool hiDPI);
  // The pixel-size mode, then for hiDPI the half-size one; both at 60 Hz.
  static std::vector<Mode> modes(unsigned pixelWidth, unsigned pixelHeight, bool hiDPI);
  // "VORLAN-564C0001"
  static std::string monitorName(std::uint32_t serial);

 private:
  VorlanVirtualDisplay() = default;
  struct Impl;
  _XDisplay* display_ = nullptr;
  std::string displayName_;
  std::uint32_t serial_ = 0;
  unsigned width_ = 0, height_ = 0;
  int mmWidth_ = 0, mmHeight_ = 0;
  std::uint64_t output_ = 0, crtc_ = 0;
  std::vector<std::uint64_t> modeIDs_;
  int eventBase_ = 0;
};

}  // namespace vorlan::platform
