/*
 * Maps each capture failure to two fixed texts: a sentence telling the viewer what happened and
 * what to do next, and the enumerator's own spelling for logs. Both functions return string
 * literals, so a caller may keep the pointer and must not free it.
 */
#include "VorlanAgent/Media/CaptureError.h"

namespace vorlan {

const char* description(CaptureError error) {
  switch (error) {
    case CaptureError::noDisplay:
      return "This Mac has no screen to show. Wake the Mac or connect a display, then connect again from the "
             "browser.";
    case CaptureError::displayChanged:
      return "This Mac's display changed, so the session ended. Reconnect from the browser to use the new "
             "display "
             "settings.";
    case CaptureError::unavailable:
      return "This Mac's screen went to sleep or locked, so the session ended. Wake or unlock the Mac, then "
             "reconnect from the browser.";
    case CaptureError::multipleDisplaysUnsupported:
      return "Vorlan can show only one display right now. Disconnect the extra displays from this Mac, then "
             "reconnect from the browser.";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. With no
  // default label, compilers can warn when a new enumerator lacks its case.
  return "";
}

const char* name(CaptureError error) {
  switch (error) {
    case CaptureError::noDisplay:
      return "noDisplay";
    case CaptureError::displayChanged:
      return "displayChanged";
    case CaptureError::unavailable:
      return "unavailable";
    case CaptureError::multipleDisplaysUnsupported:
      return "multipleDisplaysUnsupported";
  }
  return "";
}

}  // namespace vorlan
