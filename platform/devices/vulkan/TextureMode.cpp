/*
 * Answers what VulkanContext::chooseMode asks before it picks a mode: which tilings the device
 * renders into, whether its memory is apart from the CPU's, and whether a mode is forced. The
 * first two are worked out from the driver's reports on each call and keep nothing. The forced
 * mode is one process-wide atomic, read while a context is being made, so a context that exists
 * already keeps its mode.
 */
#include "platform/devices/vulkan/TextureMode.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>

namespace lunvaris::platform {
namespace {

// -1: no mode forced; otherwise the mode's value.
std::atomic<int> forcedMode{-1};

}  // namespace

// Null stores -1 and lifts the force. A forced mode has no fallback: chooseMode turns down a
// device that cannot do it.
void forceVulkanTextureMode(std::optional<VulkanTextureMode> mode) noexcept {
  forcedMode.store(mode ? static_cast<int>(*mode) : -1);
}

namespace vulkan {

RenderTilings renderTilings(const VulkanFunctions& vk, VkPhysicalDevice physicalDevice, VkFormat format,
                            bool hasFormatFeatureFlags2, bool linearColorAttachment) noexcept {
  VkFormatProperties3 features2{.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3};
  VkFormatProperties2 properties{.sType = VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_2,
                                 .pNext = hasFormatFeatureFlags2 ? &features2 : nullptr};
  vk.vkGetPhysicalDeviceFormatProperties2(physicalDevice, format, &properties);
  // The 32-bit flags widen to 64 bits with the same values, so the FEATURE_2 masks below fit
  // either source.
  VkFormatFeatureFlags2 linear = properties.formatProperties.linearTilingFeatures;
  VkFormatFeatureFlags2 optimal = properties.formatProperties.optimalTilingFeatures;
  if (hasFormatFeatureFlags2) {
    linear = features2.linearTilingFeatures;
    optimal = features2.optimalTilingFeatures;
  }
  // Drawn into, sampled, and copied both ways, as every texture's image is.
  constexpr VkFormatFeatureFlags2 kUses = VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT |
                                          VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT |
                                          VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT;
  // The NV bit lies above the low 32, so it can only come from features2.
  const bool linearDrawn =
      (linear & VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT) != 0 ||
      (linearColorAttachment && (linear & VK_FORMAT_FEATURE_2_LINEAR_COLOR_ATTACHMENT_BIT_NV) != 0);
  return {
      .linear = linearDrawn && (linear & kUses) == kUses,
      .optimal = (optimal & VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT) != 0 && (optimal & kUses) == kUses,
  };
}

bool hasSeparateDeviceMemory(const VkPhysicalDeviceMemoryProperties& memory,
                             VkPhysicalDeviceType type) noexcept {
  if (type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return true;
  if (type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU || type == VK_PHYSICAL_DEVICE_TYPE_CPU) return false;
  // Virtual GPUs and other kinds are judged by their heaps: a device-local heap with one
  // host-visible type and one without gives true, one whose types are all host-visible does not.
  for (std::uint32_t heap = 0; heap < memory.memoryHeapCount; ++heap) {
    if ((memory.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) == 0) continue;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      if (memory.memoryTypes[i].heapIndex == heap &&
          (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0) {
        return true;
      }
    }
  }
  return false;
}

std::optional<TextureMode> forcedTextureMode() noexcept {
  const int mode = forcedMode.load();
  if (mode < 0) return std::nullopt;
  return static_cast<TextureMode>(mode);
}

}  // namespace vulkan
}  // namespace lunvaris::platform
