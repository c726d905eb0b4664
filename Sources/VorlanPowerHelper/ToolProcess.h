#pragma once

#include <string>
#include <vector>

namespace vorlan {

// Runs a program with its standard output and standard error on one pipe, reads the pipe
// to its end, then waits for the exit. Returns the output (invalid UTF-8 replaced). A start
// that fails, or an exit other than status 0, throws HelperError whose description is
// "<name> <arguments joined by spaces> failed: <output>" and whose code is the exit status.
std::string runTool(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace vorlan
