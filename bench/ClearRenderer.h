#pragma once

// The benchmarks' renderer: full-image clears recorded once into a command
// buffer that may be pending several times, on the library's shared device or
// on a device and image of the renderer's own. Entry points come through volk
// from the handle's vkGetInstanceProcAddr, at the instance level, so that they
// serve both devices.

#include <volk.h>

#include <cstdint>

#include "LunvarisTexture/platform/VulkanImage.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

class ClearRenderer {
 public:
  // `clears` clears of `image` on `device`'s queue family, then a barrier
  // that makes their writes available to the host; with a `source` of
  // `sourceWidth` x `sourceHeight` (in the same layout), a linear-filtered
  // scale of it to the whole image of `width` x `height` instead.
  ClearRenderer(VkDevice device, std::uint32_t queueFamily, VkImage image, VkImageLayout layout, int clears,
                VkImage source = VK_NULL_HANDLE, std::int32_t sourceWidth = 0, std::int32_t sourceHeight = 0,
                std::int32_t width = 0, std::int32_t height = 0)
      : device_(device) {
    const VkCommandPoolCreateInfo poolInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                           .queueFamilyIndex = queueFamily};
    ok_ = vkCreateCommandPool(device, &poolInfo, nullptr, &pool_) == VK_SUCCESS;
    const VkCommandBufferAllocateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                 .commandPool = pool_,
                                                 .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 .commandBufferCount = 1};
    ok_ = ok_ && vkAllocateCommandBuffers(device, &bufferInfo, &commands_) == VK_SUCCESS;
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                         .flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT};
    ok_ = ok_ && vkBeginCommandBuffer(commands_, &begin) == VK_SUCCESS;
    if (!ok_) return;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkMemoryBarrier afterClear{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                     .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                     .dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT};
    for (int i = 0; i < clears; ++i) {
      VkClearColorValue colour{};
      colour.float32[0] = static_cast<float>(i % 4) / 4;
      colour.float32[3] = 1.0f;
      vkCmdClearColorImage(commands_, image, layout, &colour, 1, &range);
      vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1,
                           &afterClear, 0, nullptr, 0, nullptr);
    }
    if (source != VK_NULL_HANDLE) {
      const VkImageBlit scale{.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                              .srcOffsets = {{0, 0, 0}, {sourceWidth, sourceHeight, 1}},
                              .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                              .dstOffsets = {{0, 0, 0}, {width, height, 1}}};
      vkCmdBlitImage(commands_, source, layout, image, layout, 1, &scale, VK_FILTER_LINEAR);
    }
    const VkMemoryBarrier toHost{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                 .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                 .dstAccessMask = VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost,
                         0, nullptr, 0, nullptr);
    ok_ = vkEndCommandBuffer(commands_) == VK_SUCCESS;
  }
  ~ClearRenderer() {
    if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, pool_, nullptr);
  }
  ClearRenderer(const ClearRenderer&) = delete;
  ClearRenderer& operator=(const ClearRenderer&) = delete;

  bool ok() const { return ok_; }

  // Submits the clears; with a semaphore, signals it with `value` once done.
  bool submit(VkQueue queue, VkSemaphore semaphore = VK_NULL_HANDLE, std::uint64_t value = 0) const {
    const VkTimelineSemaphoreSubmitInfo timeline{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                                 .signalSemaphoreValueCount = 1,
                                                 .pSignalSemaphoreValues = &value};
    const VkSubmitInfo info{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                            .pNext = semaphore != VK_NULL_HANDLE ? &timeline : nullptr,
                            .commandBufferCount = 1,
                            .pCommandBuffers = &commands_,
                            .signalSemaphoreCount = semaphore != VK_NULL_HANDLE ? 1u : 0u,
                            .pSignalSemaphores = &semaphore};
    return vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE) == VK_SUCCESS;
  }

  // The clears of a shared image under the queue lock, marked on its
  // semaphore: the value they signal, 0 if they were not submitted.
  std::uint64_t submitMarked(const LunvarisVulkanImage& image) const {
    image.lockQueue(image.queueLock);
    const std::uint64_t value = image.takeWorkValue(image.work);
    const bool submitted = submit(image.queue, image.workSemaphore, value);
    image.unlockQueue(image.queueLock);
    return submitted ? value : 0;
  }

 private:
  VkDevice device_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  bool ok_ = false;
};

// A device of the renderer's own on the shared device's physical device, with
// one queue and a device-local image of its own.
class OwnDevice {
 public:
  OwnDevice(const LunvarisVulkanImage& shared, std::uint32_t width, std::uint32_t height) {
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queueInfo{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                            .queueFamilyIndex = shared.queueFamilyIndex,
                                            .queueCount = 1,
                                            .pQueuePriorities = &priority};
    const VkDeviceCreateInfo deviceInfo{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                        .queueCreateInfoCount = 1,
                                        .pQueueCreateInfos = &queueInfo};
    if (vkCreateDevice(shared.physicalDevice, &deviceInfo, nullptr, &device_) != VK_SUCCESS) return;
    vkGetDeviceQueue(device_, shared.queueFamilyIndex, 0, &queue_);
    const VkImageCreateInfo imageInfo{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                      .imageType = VK_IMAGE_TYPE_2D,
                                      .format = VK_FORMAT_B8G8R8A8_UNORM,
                                      .extent = {width, height, 1},
                                      .mipLevels = 1,
                                      .arrayLayers = 1,
                                      .samples = VK_SAMPLE_COUNT_1_BIT,
                                      .tiling = VK_IMAGE_TILING_OPTIMAL,
                                      .usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                      .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
    if (vkCreateImage(device_, &imageInfo, nullptr, &image_) != VK_SUCCESS) return;
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device_, image_, &requirements);
    const VkMemoryAllocateInfo allocation{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .allocationSize = requirements.size,
        .memoryTypeIndex = static_cast<std::uint32_t>(__builtin_ctz(requirements.memoryTypeBits))};
    ok_ = vkAllocateMemory(device_, &allocation, nullptr, &memory_) == VK_SUCCESS &&
          vkBindImageMemory(device_, image_, memory_, 0) == VK_SUCCESS;
  }
  ~OwnDevice() {
    if (device_ == VK_NULL_HANDLE) return;
    vkDeviceWaitIdle(device_);
    if (image_ != VK_NULL_HANDLE) vkDestroyImage(device_, image_, nullptr);
    if (memory_ != VK_NULL_HANDLE) vkFreeMemory(device_, memory_, nullptr);
    vkDestroyDevice(device_, nullptr);
  }
  OwnDevice(const OwnDevice&) = delete;
  OwnDevice& operator=(const OwnDevice&) = delete;

  bool ok() const { return ok_; }
  VkDevice device() const { return device_; }
  VkQueue queue() const { return queue_; }
  VkImage image() const { return image_; }

 private:
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkImage image_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  bool ok_ = false;
};

#pragma GCC diagnostic pop
