// Linked into every program of a ThreadSanitizer build. GLib's locks are futexes that TSan
// cannot see, so what GStreamer, libnice and the plugins hand from one thread to another
// under a GMutex (buffers through a queue, probe and callback data under an object's lock)
// would read as races. These definitions take the place of GLib's lock calls for every
// library that calls them through its PLT (GLib's own internal calls stay direct), run the
// real call, and tell TSan about the acquire and release it made.
#include <dlfcn.h>

#include <cstdint>

extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
}

namespace {

template <typename Fn>
Fn real(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  // Without GLib's own definition there is nothing to forward to: a broken program.
  if (!symbol) __builtin_trap();
  return reinterpret_cast<Fn>(symbol);
}

using Lock = void (*)(void*);
using TryLock = int (*)(void*);
using CondWait = void (*)(void*, void*);
using CondWaitUntil = int (*)(void*, void*, std::int64_t);

}  // namespace

#define VORLAN_LOCK(name)                          \
  extern "C" void name(void* lock) {               \
    static const Lock forward = real<Lock>(#name); \
    forward(lock);                                 \
    __tsan_acquire(lock);                          \
  }
#define VORLAN_TRYLOCK(name)                             \
  extern "C" int name(void* lock) {                      \
    static const TryLock forward = real<TryLock>(#name); \
    int locked = forward(lock);                          \
    if (locked) __tsan_acquire(lock);                    \
    return locked;                                       \
  }
#define VORLAN_UNLOCK(name)                        \
  extern "C" void name(void* lock) {               \
    static const Lock forward = real<Lock>(#name); \
    __tsan_release(lock);                          \
    forward(lock);                                 \
  }

VORLAN_LOCK(g_mutex_lock)
VORLAN_TRYLOCK(g_mutex_trylock)
VORLAN_UNLOCK(g_mutex_unlock)
VORLAN_LOCK(g_rec_mutex_lock)
VORLAN_TRYLOCK(g_rec_mutex_trylock)
VORLAN_UNLOCK(g_rec_mutex_unlock)
VORLAN_LOCK(g_rw_lock_writer_lock)
VORLAN_TRYLOCK(g_rw_lock_writer_trylock)
VORLAN_UNLOCK(g_rw_lock_writer_unlock)
VORLAN_LOCK(g_rw_lock_reader_lock)
VORLAN_TRYLOCK(g_rw_lock_reader_trylock)
VORLAN_UNLOCK(g_rw_lock_reader_unlock)

// A wait gives the mutex up and takes it again.
extern "C" void g_cond_wait(void* cond, void* mutex) {
  static const CondWait forward = real<CondWait>("g_cond_wait");
  __tsan_release(mutex);
  forward(cond, mutex);
  __tsan_acquire(mutex);
}

extern "C" int g_cond_wait_until(void* cond, void* mutex, std::int64_t endTime) {
  static const CondWaitUntil forward = real<CondWaitUntil>("g_cond_wait_until");
  __tsan_release(mutex);
  int signalled = forward(cond, mutex, endTime);
  __tsan_acquire(mutex);
  return signalled;
}
