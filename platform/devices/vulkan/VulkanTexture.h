#pragma once

// A texture of the Vulkan device: its texels are both the CPU's pixel memory
// and a Vulkan image (image/TextureImage.h), described for renderers by the
// image's handle.

#include <memory>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/image/TextureImage.h"
#include "platform/memory/PixelMemory.h"
#include "platform/metal/MemoryTexture.h"

namespace lunvaris::platform::vulkan {

// The image is let go before the memory (a member goes before the base that holds it).
class VulkanTexture final : public MemoryTexture {
 public:
  VulkanTexture(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format, NSUInteger width,
                NSUInteger height, TextureImage image) noexcept
      : MemoryTexture(std::move(memory), format, width, height, image.rowPitch()), image_(std::move(image)) {}

  /// The texture behind an address a host hands in, if it is a live texture of the Vulkan device.
  static const VulkanTexture* at(const MTLTexture* texture) noexcept;

  const LunvarisVulkanImage& vulkanImage() const noexcept { return image_.handle(); }
  /// What OpenGL needs to import the texture's memory, with a new descriptor;
  /// false, with none, where the memory is not the device's own.
  bool exportMemory(LunvarisExportedMemory& exported) const noexcept;

 private:
  TextureImage image_;
};

}  // namespace lunvaris::platform::vulkan
