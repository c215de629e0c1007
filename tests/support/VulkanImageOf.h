#pragma once

// The Vulkan image behind a test's target, as a renderer starts with it.

#include <gtest/gtest.h>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/VulkanRendering.h"

namespace lunvaris::testing {

/// The target's handle, with volk loaded from it as a renderer starts: the
/// loader's entry point, the instance and the device all come from the
/// handle. Each test's device may be a new one, so this loads again every
/// time. A target without an image fails the test and gives an empty handle.
inline const LunvarisVulkanImage& imageOf(const LunvarisTexture& target) {
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
  EXPECT_NE(image, nullptr);
  static const LunvarisVulkanImage none{};
  if (image == nullptr) return none;
  rendering::loadEntryPoints(*image);
  return *image;
}

}  // namespace lunvaris::testing
