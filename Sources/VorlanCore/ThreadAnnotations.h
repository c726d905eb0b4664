#pragma once

// Tells ThreadSanitizer what it cannot see for itself. All do nothing in other builds.
//  - handOver()/takeOver(): a hand-over between threads through a channel it cannot see
//    (GLib's own queues and main contexts lock inside GLib, which is not instrumented):
//    handOver() on the giving thread once the object is complete, takeOver() on the receiving
//    thread before it is used.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace vorlan {

inline void handOver([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(object));
#endif
}

inline void takeOver([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace vorlan
