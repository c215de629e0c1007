#pragma once

// Pixel memory the Vulkan device allocates itself: exportable as an opaque fd
// (so that OpenGL and other devices can import it), mapped for the CPU once
// for its life, with rows as the device lays out a linear image of its size.

#include <cstdint>
#include <memory>

#include "platform/devices/vulkan/device/Device.h"
#include "platform/devices/vulkan/queue/SharedQueue.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform::vulkan {

class DeviceMemory final : public PixelMemory {
 public:
  /// Memory for linear images of `format`, `width` by `height`, with the rows'
  /// stride in `rowPitch`: what the device asks of such an image, in whole
  /// pages, each one reserved now. Null where the device cannot export such
  /// memory, lays the rows out other than at a multiple of the pixel-buffer
  /// alignment, or the process cannot have the bytes. Only for a device that
  /// exports memory: the choice proved it does.
  static std::shared_ptr<DeviceMemory> make(std::shared_ptr<SharedQueue> queue, VkFormat format,
                                            std::uint32_t width, std::uint32_t height,
                                            VkDeviceSize& rowPitch) noexcept;
  ~DeviceMemory() override;

  /// The memory as `device` sees it, or null if it is no memory of that device's.
  static const DeviceMemory* of(const PixelMemory& memory, const Device& device) noexcept;
  VkDeviceMemory memory() const noexcept { return memory_; }
  std::uint32_t memoryType() const noexcept { return memoryType_; }
  const Device& device() const noexcept { return queue_->device(); }
  /// A new descriptor of the memory, close-on-exec and owned by the caller; -1
  /// if the device gives none.
  int exportFd() const noexcept;

 private:
  DeviceMemory(std::shared_ptr<SharedQueue> queue, VkDeviceMemory memory, std::uint32_t memoryType,
               std::uint8_t* bytes, std::size_t size) noexcept;

  // Keeps the device, which the queue is on.
  std::shared_ptr<SharedQueue> queue_;
  VkDeviceMemory memory_;
  std::uint32_t memoryType_;
};

}  // namespace lunvaris::platform::vulkan
