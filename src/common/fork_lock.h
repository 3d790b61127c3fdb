// A lock that fork() never leaves held in a child.
//
// fork() copies only the thread that calls it: a lock another thread held at
// that moment would stay held in the child for good, and whatever it guards
// would be caught half-way through. A lock_across_fork<Get> object, made
// once at load time, registers handlers so that a fork waits for the lock
// (Get() returns it) to be free and holds it across the fork; parent and
// child each let go after.
#pragma once

#include <pthread.h>

#include <mutex>

namespace keltra {

template <std::mutex &(*Get)()>
struct lock_across_fork {
  lock_across_fork() noexcept { pthread_atfork(&hold, &release, &release); }
  static void hold() { Get().lock(); }
  static void release() { Get().unlock(); }
};

}  // namespace keltra
