#pragma once

// The Vulkan entry points the device uses, in one table, loaded from the
// loader (libvulkan.so.1) that is opened at run time: a machine without it
// simply has no Vulkan device.

#include <vulkan/vulkan.h>

#include "LunvarisTexture/platform/LunvarisExport.h"

namespace lunvaris::platform::vulkan {

// Entry points by the level they are looked up at. Each is a member of
// VulkanFunctions under its Vulkan name.
#define LUNVARIS_VULKAN_GLOBAL_FUNCTIONS(X) \
  X(vkEnumerateInstanceVersion)             \
  X(vkEnumerateInstanceExtensionProperties) \
  X(vkCreateInstance)

#define LUNVARIS_VULKAN_INSTANCE_FUNCTIONS(X)  \
  X(vkDestroyInstance)                         \
  X(vkEnumeratePhysicalDevices)                \
  X(vkGetPhysicalDeviceProperties)             \
  X(vkGetPhysicalDeviceProperties2)            \
  X(vkGetPhysicalDeviceFeatures2)              \
  X(vkGetPhysicalDeviceQueueFamilyProperties)  \
  X(vkGetPhysicalDeviceMemoryProperties)       \
  X(vkGetPhysicalDeviceFormatProperties2)      \
  X(vkGetPhysicalDeviceImageFormatProperties2) \
  X(vkEnumerateDeviceExtensionProperties)      \
  X(vkCreateDevice)                            \
  X(vkGetDeviceProcAddr)

#define LUNVARIS_VULKAN_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice)                        \
  X(vkGetDeviceQueue)                       \
  X(vkDeviceWaitIdle)                       \
  X(vkQueueSubmit)                          \
  X(vkQueueWaitIdle)                        \
  X(vkCreateCommandPool)                    \
  X(vkDestroyCommandPool)                   \
  X(vkAllocateCommandBuffers)               \
  X(vkFreeCommandBuffers)                   \
  X(vkBeginCommandBuffer)                   \
  X(vkEndCommandBuffer)                     \
  X(vkCmdPipelineBarrier)                   \
  X(vkCreateSemaphore)                      \
  X(vkDestroySemaphore)                     \
  X(vkCreateImage)                          \
  X(vkDestroyImage)                         \
  X(vkGetImageMemoryRequirements)           \
  X(vkGetImageMemoryRequirements2)          \
  X(vkGetImageSubresourceLayout)            \
  X(vkGetMemoryHostPointerPropertiesEXT)    \
  X(vkAllocateMemory)                       \
  X(vkFreeMemory)                           \
  X(vkMapMemory)                            \
  X(vkUnmapMemory)                          \
  X(vkBindImageMemory)                      \
  X(vkCreateBuffer)                         \
  X(vkDestroyBuffer)                        \
  X(vkGetBufferMemoryRequirements)          \
  X(vkBindBufferMemory)                     \
  X(vkCmdCopyImageToBuffer)                 \
  X(vkCmdCopyBufferToImage)                 \
  X(vkCreateImageView)                      \
  X(vkDestroyImageView)

// Core in Vulkan 1.2, from VK_KHR_timeline_semaphore on a 1.1 device: looked
// up under either name.
#define LUNVARIS_VULKAN_TIMELINE_FUNCTIONS(X) \
  X(vkWaitSemaphores)                         \
  X(vkGetSemaphoreCounterValue)

// From an extension the device may lack: null where it is not enabled.
#define LUNVARIS_VULKAN_OPTIONAL_DEVICE_FUNCTIONS(X) X(vkGetMemoryFdKHR)

// Exported for the tests only, under the private symbol version.
struct LUNVARIS_EXPORT VulkanFunctions {
#define LUNVARIS_VULKAN_MEMBER(name) PFN_##name name = nullptr;
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  LUNVARIS_VULKAN_GLOBAL_FUNCTIONS(LUNVARIS_VULKAN_MEMBER)
  LUNVARIS_VULKAN_INSTANCE_FUNCTIONS(LUNVARIS_VULKAN_MEMBER)
  LUNVARIS_VULKAN_DEVICE_FUNCTIONS(LUNVARIS_VULKAN_MEMBER)
  LUNVARIS_VULKAN_TIMELINE_FUNCTIONS(LUNVARIS_VULKAN_MEMBER)
  LUNVARIS_VULKAN_OPTIONAL_DEVICE_FUNCTIONS(LUNVARIS_VULKAN_MEMBER)
#undef LUNVARIS_VULKAN_MEMBER

  /// The first entry point a load found missing, by its Vulkan name; null
  /// while none was. The device choice keeps it as its reason (Reasons.h).
  const char* missing = nullptr;

  /// The loader's global entry points; false where there is no loader. The
  /// loader, once opened, stays for the life of the process: renderers hold
  /// its vkGetInstanceProcAddr.
  bool loadGlobal() noexcept;
  /// The entry points of `instance` and of `device`; false if any is missing
  /// (of the optional ones, those of extensions the device has not enabled are).
  bool loadInstance(VkInstance instance) noexcept;
  bool loadDevice(VkDevice device) noexcept;
};

}  // namespace lunvaris::platform::vulkan
