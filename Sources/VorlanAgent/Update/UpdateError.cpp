/*
 * Names each failure with a string literal, so UpdateFailure::what() can return the pointer
 * without owning memory.
 */
#include "VorlanAgent/Update/UpdateError.h"

namespace vorlan {

const char* toString(UpdateError error) {
  switch (error) {
    case UpdateError::malformed:
      return "malformed";
    case UpdateError::badSignature:
      return "badSignature";
    case UpdateError::wrongChannel:
      return "wrongChannel";
    case UpdateError::untrustedURL:
      return "untrustedURL";
    case UpdateError::notNewer:
      return "notNewer";
    case UpdateError::unsupportedSystem:
      return "unsupportedSystem";
    case UpdateError::badDownload:
      return "badDownload";
    case UpdateError::badApp:
      return "badApp";
  }
  // Reached only by a value outside the enumerators; without a default, compilers can warn about
  // an unnamed case.
  return "unknown";
}

}  // namespace vorlan
