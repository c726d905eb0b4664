#pragma once

#include <optional>
#include <string>

namespace vorlan {

// The capture failures, each with the sentence the viewer is shown.
enum class CaptureError { noDisplay, displayChanged, unavailable, multipleDisplaysUnsupported };

const char* description(CaptureError error);
const char* name(CaptureError error);  // "noDisplay", ... for log lines

// A failed capture operation: one of our errors, or a platform failure passed on unchanged
// (its own description; the session reports those with its fallback code).
struct CaptureFailure {
  std::optional<CaptureError> error;
  std::string platformError;

  CaptureFailure(CaptureError e) : error(e) {}  // NOLINT: a capture error is a failure
  explicit CaptureFailure(std::string platformDescription) : platformError(std::move(platformDescription)) {}
  std::string sentence() const { return error ? description(*error) : platformError; }
  bool operator==(const CaptureFailure&) const = default;
};

// The result of an operation that can fail with a CaptureFailure: absent means success.
using CaptureStatus = std::optional<CaptureFailure>;

}  // namespace vorlan
