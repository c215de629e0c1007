#pragma once

// The Vulkan room's side of the reasons the platform keeps (objects/Refusals.h):
// the keeper itself, and the names of the results a refused call gave.

#include <vulkan/vulkan.h>

#include "platform/objects/Refusals.h"

namespace lunvaris::platform::vulkan {

/// The name of a result ("VK_ERROR_OUT_OF_DEVICE_MEMORY").
const char* resultName(VkResult result) noexcept;

}  // namespace lunvaris::platform::vulkan
