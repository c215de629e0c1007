#pragma once

// The benchmarks' own buffer-to-image copy on the library's shared device: a
// host-visible buffer with the rows of a texture's pixel buffer, copied into
// an optimally tiled image of the same size, as one recorded command buffer.
// It is what the copy mode's upload after a fill costs at best.

#include <cstdint>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "examples/VulkanRendering.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

class BufferToImageCopy {
 public:
  // A buffer of `shared`'s rows and extent and an image of its extent and
  // format, in the general layout.
  explicit BufferToImageCopy(const LunvarisVulkanImage& shared)
      : bytes_(shared.rowPitch * shared.extent.height),
        buffer_(rendering::Queue::ofTheLibrary(shared), bytes_, VK_BUFFER_USAGE_TRANSFER_SRC_BIT),
        image_(rendering::Queue::ofTheLibrary(shared), shared.format, shared.extent,
               VK_IMAGE_USAGE_TRANSFER_DST_BIT),
        commands_(rendering::Queue::ofTheLibrary(shared)) {
    if (!buffer_.error().empty() || !image_.error().empty()) return;
    // The same commands as the library's upload: the copy with the buffer's
    // row length, then a barrier that orders later work after it.
    copy_ = commands_.record([&](VkCommandBuffer commands) {
      const VkBufferImageCopy region{.bufferRowLength = static_cast<std::uint32_t>(shared.rowPitch / 4),
                                     .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                     .imageExtent = shared.extent};
      vkCmdCopyBufferToImage(commands, buffer_.get(), image_.get(), VK_IMAGE_LAYOUT_GENERAL, 1, &region);
      rendering::recordMemoryBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                     VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    });
  }

  bool ok() const { return copy_ != VK_NULL_HANDLE; }
  // The buffer's memory, mapped, and its size.
  void* buffer() const { return buffer_.mapping(); }
  VkDeviceSize bytes() const { return bytes_; }

  // One copy, submitted under the queue lock and waited for there, as a
  // renderer's hold waits for the library's upload.
  bool copy() const {
    return commands_.queue().locked([&] {
      return commands_.submit(copy_) == VK_SUCCESS && vkQueueWaitIdle(commands_.queue().queue) == VK_SUCCESS;
    });
  }

 private:
  VkDeviceSize bytes_;
  rendering::HostBuffer buffer_;
  rendering::ImageOfItsOwn image_;
  // After the buffer and the image, so that it waits for the queue before they go.
  rendering::Commands commands_;
  VkCommandBuffer copy_ = VK_NULL_HANDLE;
};

#pragma GCC diagnostic pop
