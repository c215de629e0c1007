#pragma once

// The benchmarks' own buffer-to-image copy on the library's shared device: a
// host-visible buffer with the rows of a texture's pixel buffer, copied into
// an optimally tiled image of the same size, as one recorded command buffer.
// It is what the copy mode's upload after a fill costs at best. Entry points
// come through volk, loaded as for ClearRenderer.

#include <volk.h>

#include <cstdint>

#include "LunvarisTexture/platform/VulkanImage.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

class BufferToImageCopy {
 public:
  // A buffer of `shared`'s rows and extent and an image of its extent and
  // format, the image moved to the general layout once, under the queue lock.
  explicit BufferToImageCopy(const LunvarisVulkanImage& shared) : shared_(shared), device_(shared.device) {
    const VkExtent3D extent = shared.extent;
    const VkBufferCreateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                        .size = shared.rowPitch * extent.height,
                                        .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                        .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
    if (vkCreateBuffer(device_, &bufferInfo, nullptr, &buffer_) != VK_SUCCESS) return;
    VkMemoryRequirements bufferNeeds{};
    vkGetBufferMemoryRequirements(device_, buffer_, &bufferNeeds);
    constexpr VkMemoryPropertyFlags kHostCoherent =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    if (!allocate(bufferNeeds, kHostCoherent, bufferMemory_) ||
        vkBindBufferMemory(device_, buffer_, bufferMemory_, 0) != VK_SUCCESS ||
        vkMapMemory(device_, bufferMemory_, 0, VK_WHOLE_SIZE, 0, &mapped_) != VK_SUCCESS) {
      return;
    }
    bytes_ = bufferInfo.size;

    const VkImageCreateInfo imageInfo{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                      .imageType = VK_IMAGE_TYPE_2D,
                                      .format = shared.format,
                                      .extent = extent,
                                      .mipLevels = 1,
                                      .arrayLayers = 1,
                                      .samples = VK_SAMPLE_COUNT_1_BIT,
                                      .tiling = VK_IMAGE_TILING_OPTIMAL,
                                      .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                      .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
    if (vkCreateImage(device_, &imageInfo, nullptr, &image_) != VK_SUCCESS) return;
    VkMemoryRequirements imageNeeds{};
    vkGetImageMemoryRequirements(device_, image_, &imageNeeds);
    if (!allocate(imageNeeds, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, imageMemory_) ||
        vkBindImageMemory(device_, image_, imageMemory_, 0) != VK_SUCCESS) {
      return;
    }

    const VkCommandPoolCreateInfo poolInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                           .queueFamilyIndex = shared.queueFamilyIndex};
    if (vkCreateCommandPool(device_, &poolInfo, nullptr, &pool_) != VK_SUCCESS) return;
    VkCommandBuffer commands[2] = {};
    const VkCommandBufferAllocateInfo commandsInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                   .commandPool = pool_,
                                                   .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                   .commandBufferCount = 2};
    if (vkAllocateCommandBuffers(device_, &commandsInfo, commands) != VK_SUCCESS) return;
    const VkCommandBuffer move = commands[0];
    copy_ = commands[1];

    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    if (vkBeginCommandBuffer(move, &begin) != VK_SUCCESS) return;
    const VkImageMemoryBarrier toGeneral{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                         .dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                         .oldLayout = VK_IMAGE_LAYOUT_UNDEFINED,
                                         .newLayout = VK_IMAGE_LAYOUT_GENERAL,
                                         .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                         .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                         .image = image_,
                                         .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    vkCmdPipelineBarrier(move, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &toGeneral);
    if (vkEndCommandBuffer(move) != VK_SUCCESS) return;

    // The same commands as the library's upload: the copy with the buffer's
    // row length, then a barrier that orders later work after it.
    if (vkBeginCommandBuffer(copy_, &begin) != VK_SUCCESS) return;
    const VkBufferImageCopy region{.bufferRowLength = static_cast<std::uint32_t>(shared.rowPitch / 4),
                                   .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                   .imageExtent = extent};
    vkCmdCopyBufferToImage(copy_, buffer_, image_, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    const VkMemoryBarrier after{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                .dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
    vkCmdPipelineBarrier(copy_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                         &after, 0, nullptr, 0, nullptr);
    if (vkEndCommandBuffer(copy_) != VK_SUCCESS) return;

    ok_ = submitAndWait(move);
  }
  ~BufferToImageCopy() {
    if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, pool_, nullptr);
    if (image_ != VK_NULL_HANDLE) vkDestroyImage(device_, image_, nullptr);
    if (imageMemory_ != VK_NULL_HANDLE) vkFreeMemory(device_, imageMemory_, nullptr);
    if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(device_, buffer_, nullptr);
    if (bufferMemory_ != VK_NULL_HANDLE) vkFreeMemory(device_, bufferMemory_, nullptr);
  }
  BufferToImageCopy(const BufferToImageCopy&) = delete;
  BufferToImageCopy& operator=(const BufferToImageCopy&) = delete;

  bool ok() const { return ok_; }
  // The buffer's memory, mapped, and its size.
  void* buffer() const { return mapped_; }
  VkDeviceSize bytes() const { return bytes_; }

  // One copy, submitted under the queue lock and waited for there, as a
  // renderer's hold waits for the library's upload.
  bool copy() const { return submitAndWait(copy_); }

 private:
  bool allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags wanted,
                VkDeviceMemory& memory) const {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(shared_.physicalDevice, &properties);
    for (std::uint32_t type = 0; type < properties.memoryTypeCount; ++type) {
      if ((needs.memoryTypeBits & (1u << type)) == 0 ||
          (properties.memoryTypes[type].propertyFlags & wanted) != wanted) {
        continue;
      }
      const VkMemoryAllocateInfo info{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                      .allocationSize = needs.size,
                                      .memoryTypeIndex = type};
      return vkAllocateMemory(device_, &info, nullptr, &memory) == VK_SUCCESS;
    }
    return false;
  }

  bool submitAndWait(VkCommandBuffer commands) const {
    const VkSubmitInfo info{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO, .commandBufferCount = 1, .pCommandBuffers = &commands};
    shared_.lockQueue(shared_.queueLock);
    const bool ran = vkQueueSubmit(shared_.queue, 1, &info, VK_NULL_HANDLE) == VK_SUCCESS &&
                     vkQueueWaitIdle(shared_.queue) == VK_SUCCESS;
    shared_.unlockQueue(shared_.queueLock);
    return ran;
  }

  const LunvarisVulkanImage& shared_;
  VkDevice device_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory bufferMemory_ = VK_NULL_HANDLE;
  void* mapped_ = nullptr;
  VkDeviceSize bytes_ = 0;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory imageMemory_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer copy_ = VK_NULL_HANDLE;
  bool ok_ = false;
};

#pragma GCC diagnostic pop
