#include "examples/FFmpegVulkan.h"

// volk is loaded from the handle; FFmpeg loads its own calls through the
// handle's vkGetInstanceProcAddr.
#include <volk.h>

#include <cstdint>
#include <vector>

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

std::string errorText(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

VkQueueFlags queueFlags(const LunvarisVulkanImage& image) {
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(image.physicalDevice, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(image.physicalDevice, &count, families.data());
  return image.queueFamilyIndex < count ? families[image.queueFamilyIndex].queueFlags : 0;
}

}  // namespace

BufferRef importDevice(const LunvarisVulkanImage& image, std::string& error) {
  volkInitializeCustom(image.getInstanceProcAddr);
  volkLoadInstanceOnly(image.instance);
  volkLoadDevice(image.device);
  // FFmpeg's transfers and filters need both; it does not check the family itself.
  constexpr VkQueueFlags kNeeded = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
  // FFmpeg 5.1 takes queue 0 of a family: it has no field for another.
  if ((queueFlags(image) & kNeeded) != kNeeded || image.queueIndex != 0) {
    error = "the shared queue is not queue 0 of a family with compute and transfers";
    return nullptr;
  }
  BufferRef device(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VULKAN));
  if (!device) {
    error = "av_hwdevice_ctx_alloc failed";
    return nullptr;
  }
  auto& context =
      *static_cast<AVVulkanDeviceContext*>(reinterpret_cast<AVHWDeviceContext*>(device->data)->hwctx);
  context.get_proc_addr = image.getInstanceProcAddr;
  context.inst = image.instance;
  context.phys_dev = image.physicalDevice;
  context.act_dev = image.device;
  context.device_features = *image.enabledFeatures;
  context.enabled_inst_extensions = image.enabledInstanceExtensions;
  context.nb_enabled_inst_extensions = static_cast<int>(image.enabledInstanceExtensionCount);
  context.enabled_dev_extensions = image.enabledDeviceExtensions;
  context.nb_enabled_dev_extensions = static_cast<int>(image.enabledDeviceExtensionCount);
  const int family = static_cast<int>(image.queueFamilyIndex);
  context.queue_family_index = family;
  context.nb_graphics_queues = 1;
  context.queue_family_tx_index = family;
  context.nb_tx_queues = 1;
  context.queue_family_comp_index = family;
  context.nb_comp_queues = 1;
  context.queue_family_encode_index = -1;
  context.queue_family_decode_index = -1;
  if (const int status = av_hwdevice_ctx_init(device.get()); status < 0) {
    error = "av_hwdevice_ctx_init: " + errorText(status);
    return nullptr;
  }
  return device;
}

BufferRef makeFrames(AVBufferRef* device, const LunvarisVulkanImage& image, std::string& error) {
  BufferRef frames(av_hwframe_ctx_alloc(device));
  if (!frames) {
    error = "av_hwframe_ctx_alloc failed";
    return nullptr;
  }
  auto& context = *reinterpret_cast<AVHWFramesContext*>(frames->data);
  context.format = AV_PIX_FMT_VULKAN;
  context.sw_format = AV_PIX_FMT_BGRA;  // VK_FORMAT_B8G8R8A8_UNORM
  context.width = static_cast<int>(image.extent.width);
  context.height = static_cast<int>(image.extent.height);
  // The tiling is left to FFmpeg: the wrapped frame carries its own, and
  // FFmpeg 5.1 adds a DRM modifier list to every image it makes where the
  // device has VK_EXT_image_drm_format_modifier, which a linear image refuses.
  auto& vulkan = *static_cast<AVVulkanFramesContext*>(context.hwctx);
  vulkan.usage = static_cast<VkImageUsageFlagBits>(image.usage);
  if (const int status = av_hwframe_ctx_init(frames.get()); status < 0) {
    error = "av_hwframe_ctx_init: " + errorText(status);
    return nullptr;
  }
  return frames;
}

FrameRef wrapImage(AVBufferRef* frames, const LunvarisVulkanImage& image) {
  AVVkFrame* vulkan = av_vk_frame_alloc();
  if (vulkan == nullptr) return nullptr;
  vulkan->img[0] = image.image;
  vulkan->tiling = image.tiling;
  vulkan->mem[0] = image.memory;
  vulkan->offset[0] = static_cast<ptrdiff_t>(image.memoryOffset);
  vulkan->size[0] = image.allocationSize;
  // Not host-visible, although it is: FFmpeg would map the memory that the
  // library keeps mapped, and copy on the CPU without waiting for the queue.
  vulkan->flags = static_cast<VkMemoryPropertyFlagBits>(0);
  vulkan->layout[0] = image.layout;
  // FFmpeg waits for the image's semaphore at sem_value and signals the next
  // values itself: a target no renderer has taken a value on starts at 0.
  vulkan->sem[0] = image.workSemaphore;
  vulkan->sem_value[0] = 0;
  FrameRef frame(av_frame_alloc());
  if (frame) {
    frame->buf[0] = av_buffer_create(
        reinterpret_cast<std::uint8_t*>(vulkan), sizeof *vulkan,
        [](void*, std::uint8_t* data) { av_free(data); }, nullptr, 0);
    frame->hw_frames_ctx = av_buffer_ref(frames);
  }
  if (!frame || frame->buf[0] == nullptr || frame->hw_frames_ctx == nullptr) {
    if (!frame || frame->buf[0] == nullptr) av_free(vulkan);
    return nullptr;
  }
  frame->data[0] = reinterpret_cast<std::uint8_t*>(vulkan);
  frame->format = AV_PIX_FMT_VULKAN;
  frame->width = static_cast<int>(image.extent.width);
  frame->height = static_cast<int>(image.extent.height);
  return frame;
}

HandBack::HandBack(const LunvarisVulkanImage& image) : image_(image) {
  const VkCommandPoolCreateInfo poolInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                         .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                         .queueFamilyIndex = image.queueFamilyIndex};
  const VkFenceCreateInfo fenceInfo{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (vkCreateCommandPool(image.device, &poolInfo, nullptr, &pool_) != VK_SUCCESS ||
      vkCreateFence(image.device, &fenceInfo, nullptr, &done_) != VK_SUCCESS) {
    return;
  }
  const VkCommandBufferAllocateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                               .commandPool = pool_,
                                               .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                               .commandBufferCount = 1};
  if (vkAllocateCommandBuffers(image.device, &bufferInfo, &commands_) != VK_SUCCESS)
    commands_ = VK_NULL_HANDLE;
}

HandBack::~HandBack() {
  if (submitted_) vkWaitForFences(image_.device, 1, &done_, VK_TRUE, UINT64_MAX);
  if (done_ != VK_NULL_HANDLE) vkDestroyFence(image_.device, done_, nullptr);
  if (pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(image_.device, pool_, nullptr);
}

bool HandBack::after(AVFrame& wrapped) {
  if (commands_ == VK_NULL_HANDLE) return false;
  auto& vulkan = *reinterpret_cast<AVVkFrame*>(wrapped.data[0]);
  // The one command buffer is recorded again once its last submission has run.
  if (submitted_ && (vkWaitForFences(image_.device, 1, &done_, VK_TRUE, UINT64_MAX) != VK_SUCCESS ||
                     vkResetFences(image_.device, 1, &done_) != VK_SUCCESS)) {
    return false;
  }
  submitted_ = false;
  const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                       .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
  if (vkBeginCommandBuffer(commands_, &begin) != VK_SUCCESS) return false;
  const VkImageMemoryBarrier back{
      .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
      .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
      .dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
      .oldLayout = vulkan.layout[0],
      .newLayout = image_.layout,
      .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
      .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
      .image = image_.image,
      .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
  vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       VK_PIPELINE_STAGE_HOST_BIT | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &back);
  if (vkEndCommandBuffer(commands_) != VK_SUCCESS) return false;
  // FFmpeg signalled values of its own choosing, one above the other: the
  // library's next value must be above them.
  std::uint64_t value = 0;
  do {
    value = image_.takeWorkValue(image_.work);
  } while (value <= vulkan.sem_value[0]);
  const VkTimelineSemaphoreSubmitInfo timeline{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                               .signalSemaphoreValueCount = 1,
                                               .pSignalSemaphoreValues = &value};
  const VkSubmitInfo submit{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                            .pNext = &timeline,
                            .commandBufferCount = 1,
                            .pCommandBuffers = &commands_,
                            .signalSemaphoreCount = 1,
                            .pSignalSemaphores = &image_.workSemaphore};
  if (vkQueueSubmit(image_.queue, 1, &submit, done_) != VK_SUCCESS) return false;
  submitted_ = true;
  vulkan.layout[0] = image_.layout;
  vulkan.access[0] = static_cast<VkAccessFlagBits>(0);
  vulkan.sem_value[0] = value;
  return true;
}
