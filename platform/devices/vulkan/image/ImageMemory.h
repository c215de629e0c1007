#pragma once

// The memory of the device's own that copy-mode images live in. The textures
// made from one pixel buffer with the same format and size share it (their
// images alias it), so that what a renderer draws into one is what the others
// hold, as in linear mode, where they all view the pixel buffer itself.

#include <cstdint>
#include <memory>

#include "platform/devices/vulkan/device/Device.h"
#include "platform/devices/vulkan/queue/SharedQueue.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform::vulkan {

class ImageMemory final : public MemoryCompanion {
 public:
  /// Memory for `image` (optimal, of `format` and `extent`, unbound), local to
  /// the device; null where the device or the process cannot have it, with
  /// the cause noted (objects/Refusals.h).
  static std::shared_ptr<ImageMemory> make(std::shared_ptr<SharedQueue> queue, VkImage image, VkFormat format,
                                           VkExtent3D extent) noexcept;
  ~ImageMemory() override;
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;

  VkDeviceMemory memory() const noexcept { return memory_; }
  std::uint32_t memoryType() const noexcept { return memoryType_; }
  /// Whether an image of this device, format and extent may alias it.
  bool fits(const Device& device, VkFormat format, VkExtent3D extent) const noexcept;

 private:
  ImageMemory(std::shared_ptr<SharedQueue> queue, VkDeviceMemory memory, std::uint32_t memoryType,
              VkFormat format, VkExtent3D extent, bool shareable) noexcept
      : queue_(std::move(queue)),
        memory_(memory),
        memoryType_(memoryType),
        format_(format),
        extent_(extent),
        shareable_(shareable) {}

  // Keeps the device, which the queue is on.
  std::shared_ptr<SharedQueue> queue_;
  VkDeviceMemory memory_;
  std::uint32_t memoryType_;
  VkFormat format_;
  VkExtent3D extent_;
  // False where the driver requires the memory dedicated to one image.
  bool shareable_;
};

}  // namespace lunvaris::platform::vulkan
