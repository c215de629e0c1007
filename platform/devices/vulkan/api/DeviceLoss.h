#pragma once

// The loss of the process's Vulkan device (VK_ERROR_DEVICE_LOST), from the
// library's own submits and waits or reported by a renderer: noticed once and
// said once; from then on the process makes its textures on the software device.

#include <vulkan/vulkan.h>

namespace lunvaris::platform::vulkan {

/// Whether `result` says the device is lost; the first loss prints its line.
bool noticeDeviceLoss(VkResult result) noexcept;
/// Whether a Vulkan device of this process has been lost.
bool deviceLost() noexcept;

}  // namespace lunvaris::platform::vulkan
