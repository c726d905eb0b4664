// set-screen-mode W H: switches the X screen's only output to a new W × H mode, as a user
// changing the resolution would, prints "ready", and keeps the mode (which lives as long as
// this client) until a signal ends it.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: set-screen-mode WIDTH HEIGHT\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy || w < 2 || h < 2) {
    std::fprintf(stderr, "set-screen-mode: no X display or a bad size\n");
    return 1;
  }
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* r = XRRGetScreenResourcesCurrent(dpy, root);
  if (!r || r->noutput < 1 || r->ncrtc < 1) {
    std::fprintf(stderr, "set-screen-mode: the screen has no output\n");
    return 1;
  }
  RROutput out = r->outputs[0];
  RRCrtc crtc = r->crtcs[0];
  XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, r, crtc);
  const bool shrinking = w <= int(ci->width) && h <= int(ci->height);
  XRRFreeCrtcInfo(ci);
  std::string name = std::to_string(w) + "x" + std::to_string(h) + "_e2e";
  XRRModeInfo info{};
  info.width = unsigned(w), info.height = unsigned(h);
  info.dotClock = 74'480'000;
  info.hSyncStart = unsigned(w + 56), info.hSyncEnd = unsigned(w + 192), info.hTotal = unsigned(w + 384);
  info.vSyncStart = unsigned(h + 1), info.vSyncEnd = unsigned(h + 4), info.vTotal = unsigned(h + 26);
  info.name = name.data();
  info.nameLength = unsigned(name.size());
  RRMode mode = XRRCreateMode(dpy, root, &info);
  XRRAddOutputMode(dpy, out, mode);
  if (!shrinking) XRRSetScreenSize(dpy, root, w, h, w / 4, h / 4);
  XRRSetCrtcConfig(dpy, r, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &out, 1);
  if (shrinking) XRRSetScreenSize(dpy, root, w, h, w / 4, h / 4);
  XRRFreeScreenResources(r);
  XSync(dpy, False);
  std::printf("ready %dx%d\n", w, h);
  std::fflush(stdout);
  for (;;) pause();
}
