/*
 * Holds the process-wide switches with which tests steer the platform, and the counters and event
 * log through which they watch it. The setters in lunvaris::testing write this state, and the
 * platform calls read it through the small getters in lunvaris::platform. A forced outcome is not
 * used up by a call: it stays until it is overwritten or resetPlatformForTesting clears it. The
 * switches are independent atomics, while the cgroup root and the log have a mutex each.
 */
#include "platform/PlatformTesting.h"

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/DeviceBackend.h"
#include "platform/PlatformInternals.h"

namespace lunvaris::platform {
namespace {

// Atomics, so that tests with threads of their own can read the platform's state.
std::array<std::atomic<CVReturn>, testing::kPlatformCallCount> forcedStatus{};
// Kept apart from the status, so that a Fault can carry kCVReturnSuccess together with
// emptyResult.
std::array<std::atomic<bool>, testing::kPlatformCallCount> forcedEmptyResult{};
std::atomic<bool> deviceAbsent{false};
std::atomic<bool> baseAddressNull{false};
std::atomic<bool> surfaceMemoryExact{false};
// -1: no kind forced; otherwise the DeviceKind's value.
std::atomic<int> forcedKind{-1};
// Not cleared by resetPlatformForTesting: objects that are still alive will subtract themselves
// later.
std::array<std::atomic<CFIndex>, testing::kPlatformObjectKindCount> liveCounts{};

std::mutex cgroupRootMutex;
std::string cgroupRoot;

std::atomic<bool> logging{false};
std::mutex logMutex;
std::vector<testing::PlatformEvent> log;

std::size_t indexOf(PlatformCall call) noexcept { return static_cast<std::size_t>(call); }

}  // namespace

void changeLiveCount(PlatformObjectKind kind, CFIndex delta) noexcept {
  // Relaxed is enough: no addition is lost, and the count orders no other memory.
  liveCounts[static_cast<std::size_t>(kind)].fetch_add(delta, std::memory_order_relaxed);
}

Fault faultFor(PlatformCall call) noexcept {
  return {forcedStatus[indexOf(call)].load(), forcedEmptyResult[indexOf(call)].load()};
}

bool defaultDeviceAbsent() noexcept { return deviceAbsent.load(); }

std::optional<testing::DeviceKind> forcedDeviceKind() noexcept {
  const int kind = forcedKind.load();
  // DeviceKind values are stored as they are, so 0 can be a forced kind and only a negative number
  // means none.
  if (kind < 0) return std::nullopt;
  return static_cast<testing::DeviceKind>(kind);
}

bool nullBaseAddress() noexcept { return baseAddressNull.load(); }

bool exactSurfaceMemory() noexcept { return surfaceMemoryExact.load(); }

std::string cgroupFilesRoot() {
  std::lock_guard lock(cgroupRootMutex);
  return cgroupRoot;
}

void recordEvent(testing::PlatformEvent::Kind kind, CFTypeRef object) noexcept {
  // Spares every call the mutex while no test is logging.
  if (!logging.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(logMutex);
  try {
    log.push_back({kind, object});
  } catch (const std::bad_alloc&) {
    // A test that runs out of memory while logging has bigger problems; drop the entry.
  }
}

}  // namespace lunvaris::platform

namespace lunvaris::testing {

using namespace lunvaris::platform;

void setDefaultDeviceAbsentForTesting(bool absent) noexcept { deviceAbsent.store(absent); }

void forceStatusForTesting(PlatformCall call, CVReturn status) noexcept {
  forcedStatus[indexOf(call)].store(status);
}

void forceEmptyResultForTesting(PlatformCall call) noexcept {
  forcedEmptyResult[indexOf(call)].store(true);
}

void forceDeviceKindForTesting(DeviceKind kind) noexcept { forcedKind.store(static_cast<int>(kind)); }

DeviceKind deviceKindForTesting(MTLDevice* device) noexcept {
  // The registry lookup comes first, so that a dead pointer is never read through. The cast then
  // fails for a host's own device, which is reported as Software, as null is.
  const auto* backend = dynamic_cast<const DeviceBackend*>(liveObject<MTLDevice>(device));
  return backend == nullptr ? DeviceKind::Software : backend->kind();
}

void setNullBaseAddressForTesting(bool null) noexcept { baseAddressNull.store(null); }

void setExactSurfaceMemoryForTesting(bool exact) noexcept { surfaceMemoryExact.store(exact); }

void setCgroupFilesRootForTesting(const char* root) {
  std::lock_guard lock(cgroupRootMutex);
  cgroupRoot = root == nullptr ? "" : root;
}

void resetPlatformForTesting() noexcept {
  for (auto& status : forcedStatus) status.store(kCVReturnSuccess);
  for (auto& empty : forcedEmptyResult) empty.store(false);
  deviceAbsent.store(false);
  baseAddressNull.store(false);
  surfaceMemoryExact.store(false);
  forcedKind.store(-1);
  {
    std::lock_guard lock(cgroupRootMutex);
    cgroupRoot.clear();
  }
  // Logging goes off before the log is cleared. The root's lock is already released here, so the
  // two mutexes are never held together.
  logging.store(false);
  std::lock_guard lock(logMutex);
  log.clear();
}

CFIndex liveObjectCountForTesting(PlatformObjectKind kind) noexcept {
  return liveCounts[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

void startPlatformLogForTesting() {
  std::lock_guard lock(logMutex);
  log.clear();
  logging.store(true);
}

std::vector<PlatformEvent> takePlatformLogForTesting() {
  std::lock_guard lock(logMutex);
  logging.store(false);
  // Moves the entries out and leaves an empty log for the next start.
  return std::exchange(log, {});
}

}  // namespace lunvaris::testing
