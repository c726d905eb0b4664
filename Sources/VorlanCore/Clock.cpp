/*
 * Provides one clock for the whole process, built on first use.
 */
#include "VorlanCore/Clock.h"

namespace vorlan {

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

}  // namespace vorlan
