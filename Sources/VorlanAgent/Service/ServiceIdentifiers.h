#pragma once

#include <string_view>

namespace vorlan {

// Checks for values that came from the service or from the settings file and are put into
// request paths or header lines. A value that fails is refused, never escaped and sent,
// so a tampered identifier cannot redirect the device's bearer token to another endpoint.

// One path segment: 1 to 128 of A-Z a-z 0-9 "-" "." "_" "~", and not "." or "..".
bool isSafePathSegment(std::string_view value);

// A header value: not empty, at most 4096 bytes, no control characters (so no CR or LF).
bool isSafeHeaderValue(std::string_view value);

}  // namespace vorlan
