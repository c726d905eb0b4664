#include <QApplication>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "VorlanAgent/App/VorlanApp.h"
#include "VorlanAgent/Model/ReleaseTestSupport.h"
#include "VorlanAgent/Update/LaunchFlags.h"
#include "VorlanCore/Log.h"

namespace {

// Each session allocates and frees frame-sized buffers (captured frames, encoder pictures,
// packet queues) on threads that live only for that session. glibc raises its mmap threshold
// to the largest block freed so far, after which such buffers come from the per-thread arenas
// instead, and what they leave there is kept: the idle agent grew by megabytes a session. A
// fixed threshold keeps large blocks in mappings of their own, returned to the system when
// freed, and leaves the arenas to small objects.
void keepLargeBlocksMapped() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

// With shared memory, Qt's X11 backing store waits before each paint for the X server to be
// done with the last image and then has the server report the new one done: three thread
// wake-ups for each repaint, four or five a second for the pulsing status dot of a session. Its
// windows are small, and sending a repainted area through the X connection costs less.
void paintWithoutSharedMemory() {
  if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
}

}  // namespace

int main(int argc, char** argv) {
  keepLargeBlocksMapped();
  std::vector<std::string> arguments(argv, argv + argc);
  vorlan::LaunchFlags::setArguments(arguments);
  vorlan::setLogIdentity("VorlanAgent");
  if (auto problem = vorlan::AgentEnvironment::validate(); !problem.empty()) {
    vorlan::log(problem);
    return 1;
  }
  paintWithoutSharedMemory();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vorlan");
  QApplication::setOrganizationDomain("vorlan.com");
  QApplication::setQuitOnLastWindowClosed(false);
  vorlan::VorlanApp vorlanApp;
  return vorlanApp.run();
}
