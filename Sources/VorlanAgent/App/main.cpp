#include <QApplication>
#include <cstdio>

#include "VorlanAgent/App/VorlanApp.h"
#include "VorlanAgent/Model/ReleaseTestSupport.h"
#include "VorlanAgent/Update/LaunchFlags.h"
#include "VorlanCore/Log.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  vorlan::LaunchFlags::setArguments(arguments);
  vorlan::setLogIdentity("VorlanAgent");
  if (auto problem = vorlan::AgentEnvironment::validate(); !problem.empty()) {
    vorlan::log(problem);
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Vorlan");
  QApplication::setOrganizationDomain("vorlan.com");
  QApplication::setQuitOnLastWindowClosed(false);
  vorlan::VorlanApp vorlanApp;
  return vorlanApp.run();
}
