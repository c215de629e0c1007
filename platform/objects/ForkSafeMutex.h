#pragma once

// Locks that a child of fork() finds free, with what they guard whole: one
// pthread_atfork handler takes every such lock before the fork, in the
// library's nesting order, and lets go of them after it in the parent and in
// the child. A host thread that was inside the library at the fork then never
// leaves the child a lock that nobody will release.
//
// Why the handler cannot deadlock: it takes the levels outermost first, so a
// thread that holds a lock of the library only ever waits for locks of later
// levels, which the handler has not taken yet, and lets go of its own in
// time; within a level no thread holds two at once. The handler's list of
// locks is guarded by a mutex of its own that is never held while waiting for
// any other lock.
//
// The handler holds every lock of the library at once. ThreadSanitizer
// follows at most 64 locks held by one thread, and stops the process past
// that: the library keeps fewer (the registry's 32 shards, pixel memory's 16
// list locks and a few single ones).
//
// The Vulkan device's queue lock is no such lock: renderers hold it outside
// the library's calls, and a child of fork() never takes it (it never uses
// its parent's device).

#include <atomic>
#include <mutex>
#include <type_traits>

namespace lunvaris::platform {

/// The library's nesting of locks, outermost first: a thread that holds a
/// lock of one level takes only locks of later levels, never a second lock
/// of the same level.
enum class LockLevel {
  /// The process's default device, held while a device is made (DefaultDevice.cpp).
  DefaultDevice,
  /// The process's Vulkan context, held while it is chosen (VulkanContext.cpp).
  VulkanContext,
  /// A memory check and the reservation it grants (MemoryGrant), held while
  /// memory is made, which checks limits and holds the mapping reserve.
  MemoryGrant,
  /// Locks held over a few fields only, while nothing else of the library's
  /// is taken: the registry of live objects, the limits' files, the mapping
  /// reserve, kept read-back blocks, pixel memory's lists, the event log.
  Leaf,
};

/// A mutex that is safe across fork(). It joins the fork handler's list at its
/// first lock and never leaves it, so it must have static storage duration (a
/// namespace-scope object, or a member of one, arrays included). It is
/// constant-initialised and trivially destructible, so that it works before
/// the library's static constructors have run and after its destructors have.
class ForkSafeMutex {
 public:
  explicit constexpr ForkSafeMutex(LockLevel level) noexcept : level_(level) {}
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() noexcept {
    if (!listed_.load(std::memory_order_acquire)) joinForkHandlerList();
    mutex_.lock();
  }
  void unlock() noexcept { mutex_.unlock(); }

 private:
  friend struct ForkHandler;
  void joinForkHandlerList() noexcept;

  std::mutex mutex_;
  const LockLevel level_;
  std::atomic<bool> listed_{false};
  ForkSafeMutex* next_ = nullptr;  // in the handler's list, fixed once listed
};

static_assert(std::is_trivially_destructible_v<ForkSafeMutex>);

}  // namespace lunvaris::platform
