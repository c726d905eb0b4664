/*
 * Passes the arguments after the program name to runDisplayHost() and exits with its answer.
 */
#include <string>
#include <vector>

#include "VorlanDisplayHost/DisplayHost.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return vorlan::runDisplayHost(arguments);
}
