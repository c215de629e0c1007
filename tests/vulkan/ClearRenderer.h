#pragma once

// A renderer of the tests' own on the library's shared device, as a renderer
// library takes it over: entry points from the handle alone, through volk.

#include <gtest/gtest.h>
#include <volk.h>

#include <cstdint>

#include "LunvarisTexture/platform/VulkanImage.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lunvaris::testing {

// volk's table, from the handle alone, as a renderer fills it.
inline void loadEntryPoints(const LunvarisVulkanImage& image) {
  volkInitializeCustom(image.getInstanceProcAddr);
  volkLoadInstanceOnly(image.instance);
  volkLoadDevice(image.device);
}

// A renderer of the tests' own on the shared device: clears that end with
// their writes made available to the host, submitted under the queue lock.
class ClearRenderer {
 public:
  explicit ClearRenderer(const LunvarisVulkanImage& device) : device_(device) {
    loadEntryPoints(device);
    const VkCommandPoolCreateInfo poolInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                           .queueFamilyIndex = device.queueFamilyIndex};
    EXPECT_EQ(vkCreateCommandPool(device.device, &poolInfo, nullptr, &pool_), VK_SUCCESS);
  }
  ~ClearRenderer() {
    vkQueueWaitIdleLocked();
    vkDestroyCommandPool(device_.device, pool_, nullptr);
  }
  ClearRenderer(const ClearRenderer&) = delete;
  ClearRenderer& operator=(const ClearRenderer&) = delete;

  VkCommandPool pool() const { return pool_; }

  // Records a clear of `image` to the bytes B, G, R, A = `bgra`; submits it
  // with `submit`'s semaphores. The caller holds the lock.
  void submitClear(const LunvarisVulkanImage& image, const std::uint8_t (&bgra)[4],
                   const VkTimelineSemaphoreSubmitInfo* timelines, const VkSubmitInfo& semaphores) {
    const VkCommandBufferAllocateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                 .commandPool = pool_,
                                                 .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 .commandBufferCount = 1};
    VkCommandBuffer commands = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateCommandBuffers(device_.device, &bufferInfo, &commands), VK_SUCCESS);
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    ASSERT_EQ(vkBeginCommandBuffer(commands, &begin), VK_SUCCESS);
    VkClearColorValue colour{};
    colour.float32[0] = bgra[2] / 255.0f;
    colour.float32[1] = bgra[1] / 255.0f;
    colour.float32[2] = bgra[0] / 255.0f;
    colour.float32[3] = bgra[3] / 255.0f;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(commands, image.image, image.layout, &colour, 1, &range);
    const VkMemoryBarrier toHost{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                 .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                 .dstAccessMask = VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost,
                         0, nullptr, 0, nullptr);
    ASSERT_EQ(vkEndCommandBuffer(commands), VK_SUCCESS);
    VkSubmitInfo submit = semaphores;
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.pNext = timelines;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    ASSERT_EQ(vkQueueSubmit(device_.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
  }

 private:
  void vkQueueWaitIdleLocked() {
    device_.lockQueue(device_.queueLock);
    vkQueueWaitIdle(device_.queue);
    device_.unlockQueue(device_.queueLock);
  }

  LunvarisVulkanImage device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
};

}  // namespace lunvaris::testing

#pragma GCC diagnostic pop
