#pragma once

#include <string_view>

namespace vorlan {

// Whether a sleep setting's report (UTF-8 text, one "Key value" line per setting) says
// that system sleep is disabled: the first line whose first two words are "SleepDisabled"
// and a value decides, and only the value "1" means disabled. Lines split at every Unicode
// line break, words at every Unicode white space. No such line: false.
bool sleepDisabledInReport(std::string_view report);

}  // namespace vorlan
