#pragma once

// What a CPU renderer drew reaches the texture's Vulkan image: the example's
// Vulkan renderer reads the image through the shared device (in copy mode the
// image is memory of the device's own, filled by the library's copy).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/VulkanRenderer.h"

namespace lunvaris::testing {

/// Where the texture has a Vulkan image, a renderer on the shared device reads
/// the bytes B, G, R, A = `bgra` from it, row 0 first.
inline void expectAVulkanRendererReads(const LunvarisTexture& target, const std::vector<std::uint8_t>& bgra) {
  if (MTLTextureGetVulkanImage(target.metalTexture()) == nullptr) return;
  std::string error;
  const auto renderer =
      VulkanRenderer::make(target.metalTextureAddress(), VulkanRenderer::Device::Shared, error);
  ASSERT_NE(renderer, nullptr) << error;
  std::vector<std::uint8_t> texels;
  ASSERT_TRUE(renderer->copy(texels, error)) << error;
  EXPECT_TRUE(texels == bgra) << "the image holds other pixels than the CPU drew";
}

}  // namespace lunvaris::testing
