#pragma once

// The Vulkan image of a texture, in the device's mode (device/TextureMode.h).
// Linear: bound to memory the CPU sees, host memory it imports or memory the
// device made itself (DeviceMemory). Copy: optimally tiled in memory of its
// own, with a buffer over the CPU's memory that the library copies it to and
// from. What it made is let go in the order Vulkan requires.

#include <cstdint>
#include <memory>

#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/device/TextureMode.h"
#include "platform/devices/vulkan/queue/ImageWork.h"
#include "platform/devices/vulkan/queue/SharedQueue.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform::vulkan {

class DeviceMemory;
class ImageMemory;

class TextureImage {
 public:
  /// What every image may be used for: drawn into, sampled, copied both ways.
  static constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                              VK_IMAGE_USAGE_TRANSFER_DST_BIT;

  /// Where the CPU's pixels are: host memory the image imports (a copy-mode
  /// image imports it under its buffer), or memory the device made itself for
  /// a linear image (DeviceMemory).
  enum class CpuMemory { Imported, DeviceOwned };

  explicit TextureImage(std::shared_ptr<SharedQueue> queue) noexcept;
  TextureImage(TextureImage&& other) noexcept;
  TextureImage& operator=(TextureImage&&) = delete;
  /// Waits until the queue no longer uses the image, then frees the view, the
  /// image, the buffer and the memory it allocated or imported; the host
  /// memory itself is the caller's.
  ~TextureImage();

  /// First step: the unbound image in `mode`, and in copy mode its buffer,
  /// whose rows are `copyRowPitch` bytes apart, of texels of `texelBytes`
  /// each. A status for what the device cannot make, and why().
  CVReturn create(VkFormat format, std::uint32_t width, std::uint32_t height, TextureMode mode,
                  CpuMemory cpuMemory, VkDeviceSize copyRowPitch = 0, VkDeviceSize texelBytes = 0) noexcept;
  /// What the CPU's memory must be: the row pitch, the bytes in all and the
  /// memory types it may be of.
  VkDeviceSize rowPitch() const noexcept { return rowPitch_; }
  VkDeviceSize requiredBytes() const noexcept { return hostRequirements_.size; }
  std::uint32_t memoryTypeBits() const noexcept { return hostRequirements_.memoryTypeBits; }
  /// Second step: binds the image (or, in copy mode, its buffer) to `memory`
  /// (which must outlive this), importing it unless it is the device's own,
  /// makes the view and has the image moved to the general layout; the handle
  /// describes `device`, the process's description of the device, which must
  /// outlive this. A status for memory the device cannot use, and why().
  CVReturn bind(PixelMemory& memory, const LunvarisVulkanDevice& device) noexcept;
  /// The device's own memory the image is bound to; null over any other.
  const DeviceMemory* deviceMemory() const noexcept { return deviceMemory_; }
  /// Returns once the queue's work on the image is done and the CPU's memory
  /// holds its pixels (see SharedQueue::finish).
  bool finishWork() noexcept { return work_ != nullptr && queue_->finish(*work_); }
  /// What refused the last step that failed, and the result of the call that
  /// did, where one did (VK_SUCCESS otherwise).
  const char* why() const noexcept { return why_; }
  VkResult whyResult() const noexcept { return whyResult_; }

  /// Complete once bound.
  const LunvarisVulkanImage& handle() const noexcept { return handle_; }

 private:
  // The status, with what refused it.
  CVReturn refuse(CVReturn status, const char* why, VkResult result = VK_SUCCESS) noexcept;
  // Imports the whole of host memory, for an object whose requirements are
  // `requirements`, into hostMemory_.
  CVReturn import(PixelMemory& memory, const VkMemoryRequirements& requirements) noexcept;
  // Copy mode: the memory the image lives in, shared with the other images
  // of `memory` that can alias it.
  CVReturn takeImageMemory(PixelMemory& memory) noexcept;

  std::shared_ptr<SharedQueue> queue_;
  TextureMode mode_ = TextureMode::Linear;
  CpuMemory cpuMemory_ = CpuMemory::Imported;
  VkImage image_ = VK_NULL_HANDLE;
  // Copy mode: the buffer over the CPU's memory, and the image's own memory.
  VkBuffer buffer_ = VK_NULL_HANDLE;
  std::shared_ptr<ImageMemory> imageMemory_;
  // Imported host memory, freed with the image, and its type; or the
  // device's own, which the caller's memory holds.
  VkDeviceMemory hostMemory_ = VK_NULL_HANDLE;
  std::uint32_t hostMemoryType_ = 0;
  const DeviceMemory* deviceMemory_ = nullptr;
  VkImageView view_ = VK_NULL_HANDLE;
  // Shared with the memory, which asks it to finish before a CPU access.
  std::shared_ptr<ImageWork> work_;
  VkDeviceSize rowPitch_ = 0;
  // Copy mode: the buffer's rows in texels, as the copies take them.
  std::uint32_t copyRowTexels_ = 0;
  VkDeviceSize imageOffset_ = 0;
  // Of what the CPU's memory is bound to: the image itself, or the buffer.
  VkMemoryRequirements hostRequirements_{};
  const char* why_ = "";
  VkResult whyResult_ = VK_SUCCESS;
  LunvarisVulkanImage handle_{};
};

}  // namespace lunvaris::platform::vulkan
