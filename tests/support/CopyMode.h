#pragma once

// What a renderer sees of the Vulkan device's copy mode.

#include "LunvarisTexture/platform/VulkanImage.h"

namespace lunvaris::testing {

/// Whether the texture of this image is in copy mode: an optimal image that
/// the library copies to and from the pixel buffer, with no host pointer.
inline bool inCopyMode(const LunvarisVulkanImage& image) { return image.tiling == VK_IMAGE_TILING_OPTIMAL; }

}  // namespace lunvaris::testing
