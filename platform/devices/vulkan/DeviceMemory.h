#pragma once

// Pixel memory the Vulkan device allocates itself: exportable as an opaque fd
// (so that OpenGL and other devices can import it), mapped for the CPU once
// for its life, with rows as the device lays out a linear image of its size.

#include <cstdint>
#include <memory>

#include "platform/devices/vulkan/VulkanContext.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform::vulkan {

class DeviceMemory final : public PixelMemory {
 public:
  /// Memory for linear images of `format`, `width` by `height`, with the rows'
  /// stride in `rowPitch`: what the device asks of such an image, in whole
  /// pages, each one reserved now. Null where the device cannot export such
  /// memory, lays the rows out other than at a multiple of the pixel-buffer
  /// alignment, or the process cannot have the bytes.
  static std::shared_ptr<DeviceMemory> make(std::shared_ptr<VulkanContext> context, VkFormat format,
                                            std::uint32_t width, std::uint32_t height,
                                            VkDeviceSize& rowPitch) noexcept;
  ~DeviceMemory() override;

  /// The memory as `context` sees it, or null if it is no memory of that context's.
  static const DeviceMemory* of(const PixelMemory& memory, const VulkanContext& context) noexcept;
  VkDeviceMemory memory() const noexcept { return memory_; }
  std::uint32_t memoryType() const noexcept { return memoryType_; }
  const VulkanContext& context() const noexcept { return *context_; }
  /// A new descriptor of the memory, close-on-exec and owned by the caller; -1
  /// if the device gives none.
  int exportFd() const noexcept;

 private:
  DeviceMemory(std::shared_ptr<VulkanContext> context, VkDeviceMemory memory, std::uint32_t memoryType,
               std::uint8_t* bytes, std::size_t size) noexcept;

  std::shared_ptr<VulkanContext> context_;
  VkDeviceMemory memory_;
  std::uint32_t memoryType_;
};

}  // namespace lunvaris::platform::vulkan
