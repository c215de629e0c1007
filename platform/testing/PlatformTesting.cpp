/*
 * Forwards each testing hook to the platform function that holds the switch, counter or log behind
 * it, so no state is kept here. Device queries first look the pointer up among the live objects
 * and then ask its backend. Hooks for the Vulkan device compile to fixed answers or to nothing in
 * builds without it.
 */
#include "platform/testing/PlatformTesting.h"

#include "platform/corefoundation/DefaultAllocator.h"
#include "platform/devices/DefaultDevice.h"
#include "platform/memory/MemoryLimits.h"
#include "platform/memory/PixelKernels.h"
#include "platform/objects/ObjectAccess.h"

#if defined(LUNVARIS_VULKAN_DEVICE)
#include "platform/devices/vulkan/choice/DeviceChoice.h"
#include "platform/devices/vulkan/choice/VulkanContext.h"
#endif

namespace lunvaris::testing {

void setDefaultDeviceAbsentForTesting(bool absent) noexcept { platform::setDefaultDeviceAbsent(absent); }

void forceStatusForTesting(PlatformCall call, CVReturn status) noexcept {
  platform::forceStatus(call, status);
}

void forceEmptyResultForTesting(PlatformCall call) noexcept { platform::forceEmptyResult(call); }

void forceDeviceKindForTesting(DeviceKind kind) noexcept { platform::forceDefaultDeviceKind(kind); }

DeviceKind deviceKindForTesting(MTLDevice* device) noexcept {
  // A null result from the lookup passes through dynamic_cast as null, so a device that is not
  // live, or is no DeviceBackend, reports Software instead of failing.
  const auto* backend = dynamic_cast<const platform::DeviceBackend*>(platform::liveObject<MTLDevice>(device));
  return backend == nullptr ? DeviceKind::Software : backend->kind();
}

std::size_t pixelCopiesInProcessForTesting(MTLDevice* device) noexcept {
  const auto* backend = dynamic_cast<const platform::DeviceBackend*>(platform::liveObject<MTLDevice>(device));
  // Without a backend the answer is 1, the same as for a device that keeps no copy of its own.
  return backend != nullptr && backend->copiesPixelsInProcessMemory() ? 2 : 1;
}

void setNullBaseAddressForTesting(bool null) noexcept { platform::setNullBaseAddress(null); }

void setExactSurfaceMemoryForTesting(bool exact) noexcept { platform::setExactSurfaceMemory(exact); }

void setCgroupFilesRootForTesting(const char* root) { platform::setCgroupFilesRoot(root); }

void forcePortableKernelsForTesting(bool portable) noexcept { platform::usePortableKernels(portable); }

bool endVulkanDeviceForTesting() noexcept {
#if defined(LUNVARIS_VULKAN_DEVICE)
  return platform::vulkan::VulkanContext::endUnheld();
#else
  // Without a Vulkan device in the build nothing can hold one, so ending it counts as done.
  return true;
#endif
}

void forceVulkanTextureModeForTesting(std::optional<VulkanTextureMode> mode) noexcept {
#if defined(LUNVARIS_VULKAN_DEVICE)
  platform::vulkan::forceTextureMode(mode);
#else
  (void)mode;
#endif
}

void resetPlatformForTesting() noexcept {
  platform::resetCoreVideoFaults();
  platform::setDefaultDeviceAbsent(false);
  // No value is the way back to the machine's own choice, which forceDeviceKindForTesting cannot
  // express since it takes a plain kind.
  platform::forceDefaultDeviceKind(std::nullopt);
  platform::setCgroupFilesRoot(nullptr);
  platform::usePortableKernels(false);
  // Taking the log is what stops it; the events taken are dropped.
  platform::takeEventLog();
}

// A relaxed atomic read: the number is settled only once threads that make or end objects have
// been joined.
CFIndex liveObjectCountForTesting(ObjectKind kind) noexcept { return platform::liveCount(kind); }

CFIndex lockCountForTesting(CVPixelBufferRef pixelBuffer) noexcept {
  return platform::lockCount(pixelBuffer);
}

std::size_t keptAllocatorBytesForTesting() noexcept { return platform::keptAllocatorBytes(); }

void startPlatformLogForTesting() { platform::startEventLog(); }

// CFRelease records its event before it destroys the object, and records nothing for null or for
// an address it does not find alive.
std::vector<PlatformEvent> takePlatformLogForTesting() { return platform::takeEventLog(); }

}  // namespace lunvaris::testing
