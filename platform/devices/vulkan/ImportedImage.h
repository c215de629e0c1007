#pragma once

// A linear Vulkan image over memory the CPU sees: host memory it imports, or
// memory the device made itself (DeviceMemory); the image, any imported
// memory and a view, let go in the order Vulkan requires.

#include <cstdint>
#include <memory>

#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/ImageWork.h"
#include "platform/devices/vulkan/VulkanContext.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform::vulkan {

class DeviceMemory;

class ImportedImage {
 public:
  /// What every image may be used for: drawn into, sampled, copied both ways.
  static constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                              VK_IMAGE_USAGE_TRANSFER_DST_BIT;

  explicit ImportedImage(std::shared_ptr<VulkanContext> context) noexcept;
  ImportedImage(ImportedImage&& other) noexcept;
  ImportedImage& operator=(ImportedImage&&) = delete;
  /// Waits until the queue no longer uses the image, then frees the view, the
  /// image and the imported memory; the host memory itself is the caller's.
  ~ImportedImage();

  /// First step: the unbound image, for memory of `handleType`: host memory
  /// to import, or the device's own exportable memory (opaque fd). A status
  /// for what the device cannot make.
  CVReturn create(VkFormat format, std::uint32_t width, std::uint32_t height,
                  VkExternalMemoryHandleTypeFlagBits handleType) noexcept;
  /// What the device asks of the memory: the row pitch, the bytes in all and
  /// the memory types it may be of.
  VkDeviceSize rowPitch() const noexcept { return layout_.rowPitch; }
  VkDeviceSize requiredBytes() const noexcept { return requirements_.size; }
  std::uint32_t memoryTypeBits() const noexcept { return requirements_.memoryTypeBits; }
  /// Second step: binds the image to `memory` (which must outlive this),
  /// importing it unless it is the device's own, makes the view and moves the
  /// image to the general layout. A status for memory the device cannot use.
  CVReturn bind(PixelMemory& memory) noexcept;
  /// The device's own memory the image is bound to; null over imported memory.
  const DeviceMemory* deviceMemory() const noexcept { return deviceMemory_; }
  /// Returns once the queue's work on the image is done (see VulkanContext::finish).
  bool finishWork() noexcept { return work_ != nullptr && context_->finish(*work_); }

  /// Complete once bound.
  const LunvarisVulkanImage& handle() const noexcept { return handle_; }

 private:
  // Imports host memory into memory_.
  CVReturn import(PixelMemory& memory) noexcept;

  std::shared_ptr<VulkanContext> context_;
  VkImage image_ = VK_NULL_HANDLE;
  VkExternalMemoryHandleTypeFlagBits handleType_ = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  // Imported, and freed with the image; or the device's own, which the caller's memory holds.
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  const DeviceMemory* deviceMemory_ = nullptr;
  VkImageView view_ = VK_NULL_HANDLE;
  // Shared with the memory, which asks it to finish before a CPU access.
  std::shared_ptr<ImageWork> work_;
  VkSubresourceLayout layout_{};
  VkMemoryRequirements requirements_{};
  LunvarisVulkanImage handle_{};
};

}  // namespace lunvaris::platform::vulkan
