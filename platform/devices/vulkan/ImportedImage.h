#pragma once

// A linear Vulkan image over host memory the CPU sees: the image, the imported
// memory and a view, let go in the order Vulkan requires.

#include <cstdint>
#include <memory>

#include "LunvarisTexture/platform/CoreVideo.h"
#include "platform/memory/PixelMemory.h"
#include "LunvarisTexture/platform/VulkanImage.h"
#include "platform/devices/vulkan/ImageWork.h"
#include "platform/devices/vulkan/VulkanContext.h"

namespace lunvaris::platform::vulkan {

class ImportedImage {
 public:
  /// What every image may be used for: drawn into, sampled, copied both ways.
  static constexpr VkImageUsageFlags kUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                              VK_IMAGE_USAGE_SAMPLED_BIT |
                                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                              VK_IMAGE_USAGE_TRANSFER_DST_BIT;

  explicit ImportedImage(std::shared_ptr<VulkanContext> context) noexcept;
  ImportedImage(ImportedImage&& other) noexcept;
  ImportedImage& operator=(ImportedImage&&) = delete;
  /// Waits until the queue no longer uses the image, then frees the view, the
  /// image and the imported memory; the host memory itself is the caller's.
  ~ImportedImage();

  /// First step: the unbound image. A status for what the device cannot make.
  CVReturn create(VkFormat format, std::uint32_t width, std::uint32_t height) noexcept;
  /// What the device asks of the memory: the row pitch and the bytes in all.
  VkDeviceSize rowPitch() const noexcept { return layout_.rowPitch; }
  VkDeviceSize requiredBytes() const noexcept { return requirements_.size; }
  /// Second step: imports `memory` (which must outlive this), binds the image
  /// to it, makes the view and moves the image to the general layout. A status
  /// for memory the device cannot use.
  CVReturn bind(PixelMemory& memory) noexcept;
  /// Returns once the queue's work on the image is done (see VulkanContext::finish).
  bool finishWork() noexcept { return work_ != nullptr && context_->finish(*work_); }

  /// Complete once bound.
  const LunvarisVulkanImage& handle() const noexcept { return handle_; }

 private:
  std::shared_ptr<VulkanContext> context_;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  // Shared with the memory, which asks it to finish before a CPU access.
  std::shared_ptr<ImageWork> work_;
  VkSubresourceLayout layout_{};
  VkMemoryRequirements requirements_{};
  LunvarisVulkanImage handle_{};
};

}  // namespace lunvaris::platform::vulkan
