#pragma once

// What the shared device is made with, so that renderer libraries can import
// it: the features and extensions they ask of an imported device (libplacebo's
// pl_vulkan_import, FFmpeg's Vulkan device context), each where the physical
// device has it, and timeline semaphores always.

#include <cstdint>
#include <vector>

#include "platform/devices/vulkan/api/VulkanFunctions.h"

namespace lunvaris::platform::vulkan {

class DeviceFeatures {
 public:
  DeviceFeatures() noexcept = default;
  // The features chain points into the object itself.
  DeviceFeatures(const DeviceFeatures&) = delete;
  DeviceFeatures& operator=(const DeviceFeatures&) = delete;

  /// Chooses for a device of `apiVersion` (1.1 or 1.2) on `physicalDevice`;
  /// false where it has no timeline semaphores (or no memory for the lists).
  bool choose(const VulkanFunctions& vk, VkPhysicalDevice physicalDevice, std::uint32_t apiVersion) noexcept;

  /// The chain to create the device with, and to hand to renderers.
  const VkPhysicalDeviceFeatures2* chain() const noexcept { return &features_; }
  const std::vector<const char*>& extensions() const noexcept { return extensions_; }
  bool enabled(const char* extension) const noexcept;
  /// The names of the features enabled in the chain ("timelineSemaphore").
  std::vector<const char*> enabledFeatureNames() const;
  /// Whether linear images can be drawn into through VK_NV_linear_color_attachment.
  bool linearColorAttachment() const noexcept {
    return linearColorAttachment_.linearColorAttachment == VK_TRUE;
  }

 private:
  // Links the structs that a device of `apiVersion` takes into `head`.
  static void link(VkPhysicalDeviceFeatures2& head, VkPhysicalDeviceVulkan11Features& vulkan11,
                   VkPhysicalDeviceVulkan12Features& vulkan12,
                   VkPhysicalDeviceTimelineSemaphoreFeatures& timeline,
                   VkPhysicalDeviceSynchronization2Features* synchronization2,
                   VkPhysicalDeviceLinearColorAttachmentFeaturesNV* linearColorAttachment,
                   std::uint32_t apiVersion) noexcept;

  VkPhysicalDeviceFeatures2 features_{};
  VkPhysicalDeviceVulkan11Features vulkan11_{};
  VkPhysicalDeviceVulkan12Features vulkan12_{};
  // A 1.1 device's timeline semaphores, from their extension.
  VkPhysicalDeviceTimelineSemaphoreFeatures timeline_{};
  VkPhysicalDeviceSynchronization2Features synchronization2_{};
  VkPhysicalDeviceLinearColorAttachmentFeaturesNV linearColorAttachment_{};
  std::vector<const char*> extensions_;
};

}  // namespace lunvaris::platform::vulkan
