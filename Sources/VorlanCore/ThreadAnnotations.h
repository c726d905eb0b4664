#pragma once

#include <cstddef>

// Tells ThreadSanitizer what it cannot see for itself. All do nothing in other builds.
//  - handOver()/takeOver(): a hand-over between threads through a channel it cannot see
//    (GLib's own queues and main contexts lock inside GLib, which is not instrumented):
//    handOver() on the giving thread once the object is complete, takeOver() on the receiving
//    thread before it is used.
//  - freshMemory(): memory mapped by a call it does not follow (shmat), which an unmapped
//    thread stack or library may have used before; what it knew of those addresses is dropped.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
extern "C" void AnnotateNewMemory(const char* file, int line, const volatile void* memory, std::size_t size);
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

inline void freshMemory([[maybe_unused]] const void* start, [[maybe_unused]] std::size_t size) {
#if defined(__SANITIZE_THREAD__)
  AnnotateNewMemory(__FILE__, __LINE__, start, size);
#endif
}

}  // namespace vorlan
