#pragma once

// The loader's vkGetInstanceProcAddr with the driver workarounds applied to
// the devices whose driver needs them. Renderers that take it load everything
// through it and get the workarounds with no code of their own; every other
// device, and every other call, gets the loader's own entry points.
//
// kSemaphoreDestroyWaitsForSubmitThread (lavapipe, Mesa 22.x and 23.x): its
// vkCreateDevice keys the new device on its driver, and on such a device its
// vkGetDeviceProcAddr hands out vkCreateSemaphore, vkDestroySemaphore,
// vkQueueSubmit, vkQueueSubmit2(KHR) and vkDestroyDevice of a
// SubmitThreadTracker (see there). Device-level entry points looked up through
// the instance (the loader's trampolines) are wrapped the same way and pass
// any other device's calls straight on.
//
// It keeps an entry for each instance made through it, and for each device
// with a workaround on; each goes when its instance or device is destroyed.
// Any thread.

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

#include "LunvarisTexture/platform/LunvarisExport.h"
#include "platform/devices/vulkan/workarounds/DriverWorkarounds.h"

namespace lunvaris::platform::vulkan::workarounds {

/// The wrapper of `loader`, the loader's vkGetInstanceProcAddr. The process
/// has one loader: the first one given is kept, and a different one given
/// later is handed back as it is.
LUNVARIS_EXPORT PFN_vkGetInstanceProcAddr wrapInstanceProcAddr(PFN_vkGetInstanceProcAddr loader) noexcept;

/// For an instance and a device made without the wrapper (the library's
/// own): the wrapper keys the devices made through it on `instance` (of
/// `apiVersion`, 1.1 or later), and applies to `device`, one of `instance`'s,
/// the workarounds its driver needs, which adoptDevice returns. Each is undone
/// before its instance or device is destroyed, once the device's work is done.
LUNVARIS_EXPORT void adoptInstance(PFN_vkGetInstanceProcAddr loader, VkInstance instance,
                                   std::uint32_t apiVersion) noexcept;
LUNVARIS_EXPORT void forgetInstance(VkInstance instance) noexcept;
LUNVARIS_EXPORT DriverWorkarounds adoptDevice(VkInstance instance, VkPhysicalDevice physicalDevice,
                                              VkDevice device) noexcept;
LUNVARIS_EXPORT void forgetDevice(VkDevice device) noexcept;

/// Entries held, for tests: instances, and devices with a workaround on.
LUNVARIS_EXPORT std::size_t instanceCountForTesting() noexcept;
LUNVARIS_EXPORT std::size_t deviceCountForTesting() noexcept;
/// Timeline semaphores tracked on `device`; 0 for a device without the workaround.
LUNVARIS_EXPORT std::size_t trackedSemaphoreCountForTesting(VkDevice device) noexcept;

}  // namespace lunvaris::platform::vulkan::workarounds
