#include "platform/objects/ForkSafeMutex.h"

#include <pthread.h>

#include <cstddef>

namespace lunvaris::platform {
namespace {

// The locks that have ever been taken, newest first; a lock never taken is
// free in any child. Guarded by listMutex, which is held only to read or
// add to the list, never while waiting for another lock.
constinit std::mutex listMutex;
constinit ForkSafeMutex* newest = nullptr;
constinit std::size_t listedCount = 0;

}  // namespace

struct ForkHandler {
  template <typename Call>
  static void forEach(ForkSafeMutex* first, Call call) noexcept {
    for (ForkSafeMutex* mutex = first; mutex != nullptr; mutex = mutex->next_) call(*mutex);
  }

  // Before the fork: every listed lock, level by level, outermost first.
  // A lock listed meanwhile (its first use, by a thread that may hold one
  // taken here) was not taken in order: all are let go and taken again. The
  // list's own mutex is held last, through the fork, so that no lock joins
  // the list (and none is taken for the first time) until the fork is done.
  static void takeAll() noexcept {
    for (;;) {
      listMutex.lock();
      ForkSafeMutex* const first = newest;
      const std::size_t count = listedCount;
      listMutex.unlock();
      for (int level = 0; level <= static_cast<int>(LockLevel::Leaf); ++level) {
        forEach(first, [level](ForkSafeMutex& mutex) {
          if (static_cast<int>(mutex.level_) == level) mutex.mutex_.lock();
        });
      }
      listMutex.lock();
      if (listedCount == count) return;
      listMutex.unlock();
      forEach(first, [](ForkSafeMutex& mutex) { mutex.mutex_.unlock(); });
    }
  }

  // After the fork, in the parent and in the child (whose one thread is the
  // one that took them).
  static void releaseAll() noexcept {
    forEach(newest, [](ForkSafeMutex& mutex) { mutex.mutex_.unlock(); });
    listMutex.unlock();
  }
};

void ForkSafeMutex::joinForkHandlerList() noexcept {
  std::lock_guard lock(listMutex);
  if (listed_.load(std::memory_order_relaxed)) return;
  next_ = newest;
  newest = this;
  ++listedCount;
  listed_.store(true, std::memory_order_release);
}

namespace {

// Installed when the library is loaded, before any host thread can reach it.
[[maybe_unused]] const int forkHandlerInstalled =
    pthread_atfork(ForkHandler::takeAll, ForkHandler::releaseAll, ForkHandler::releaseAll);

}  // namespace

}  // namespace lunvaris::platform
