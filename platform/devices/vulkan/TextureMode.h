#pragma once

// Which of the two modes the Vulkan device's textures take. Linear: the image
// is linear and bound to the CPU's memory, so renderer and CPU share every
// byte. Copy: the image is optimally tiled in memory of the device's own, and
// the library copies it to and from the CPU's memory around CPU accesses; for
// devices that cannot render into linear images, whose linear rows the pixel
// buffer cannot follow, or whose own memory is across a bus (discrete GPUs).

#include "platform/devices/vulkan/VulkanFunctions.h"
#include "platform/metal/DeviceBackend.h"

namespace lunvaris::platform::vulkan {

using TextureMode = VulkanTextureMode;

/// Whether the device renders into images of `format` in each tiling, with the
/// uses a texture's image has, from its format features (VkFormatProperties3
/// where the device has it: VK_NV_linear_color_attachment's bit counts for
/// linear images when `linearColorAttachment` is enabled).
struct RenderTilings {
  bool linear;
  bool optimal;
};
RenderTilings renderTilings(const VulkanFunctions& vk, VkPhysicalDevice physicalDevice, VkFormat format,
                            bool hasFormatFeatureFlags2, bool linearColorAttachment) noexcept;

/// Whether the device has memory of its own across a bus from the CPU's: a
/// discrete GPU (even where a resizable BAR makes its memory host-visible,
/// linear images would be in the CPU's memory, across the bus), or a device
/// of another kind with a device-local heap holding a type the CPU cannot
/// map. Never an integrated GPU or a CPU device: their memory is the CPU's.
bool hasSeparateDeviceMemory(const VkPhysicalDeviceMemoryProperties& memory,
                             VkPhysicalDeviceType type) noexcept;

/// The mode a test forced, if any (forceVulkanTextureMode).
std::optional<TextureMode> forcedTextureMode() noexcept;

}  // namespace lunvaris::platform::vulkan
