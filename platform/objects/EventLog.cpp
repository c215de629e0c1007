#include "platform/objects/EventLog.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "platform/objects/ForkSafeMutex.h"

namespace lunvaris::platform {
namespace {

std::atomic<bool> logging{false};
ForkSafeMutex logMutex{LockLevel::Leaf};
std::vector<Event> log;

}  // namespace

void recordEvent(Event::Kind kind, CFTypeRef object) noexcept {
  if (!logging.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(logMutex);
  try {
    log.push_back({kind, object});
  } catch (const std::bad_alloc&) {
    // A test that runs out of memory while logging has bigger problems; drop the entry.
  }
}

void startEventLog() {
  std::lock_guard lock(logMutex);
  log.clear();
  logging.store(true);
}

std::vector<Event> takeEventLog() {
  std::lock_guard lock(logMutex);
  logging.store(false);
  return std::exchange(log, {});
}

}  // namespace lunvaris::platform
