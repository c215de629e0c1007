#include "examples/FFmpegVulkan.h"

namespace {

std::string errorText(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

AVVkFrame& vulkanFrame(const AVFrame& frame) { return *reinterpret_cast<AVVkFrame*>(frame.data[0]); }

}  // namespace

BufferRef importDevice(const LunvarisVulkanDevice& device, std::string& error) {
  // FFmpeg's filters need compute, and its transfers a queue that a compute
  // family always has; it does not check the family itself. It takes queue 0
  // of the family, which the shared queue is.
  if ((device.queueFlags & VK_QUEUE_COMPUTE_BIT) == 0) {
    error = "the shared queue's family has no compute";
    return nullptr;
  }
  BufferRef context(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VULKAN));
  if (!context) {
    error = "av_hwdevice_ctx_alloc failed";
    return nullptr;
  }
  auto& vulkan =
      *static_cast<AVVulkanDeviceContext*>(reinterpret_cast<AVHWDeviceContext*>(context->data)->hwctx);
  vulkan.get_proc_addr = device.getInstanceProcAddr;
  vulkan.inst = device.instance;
  vulkan.phys_dev = device.physicalDevice;
  vulkan.act_dev = device.device;
  vulkan.device_features = *device.enabledFeatures;
  vulkan.enabled_inst_extensions = device.enabledInstanceExtensions;
  vulkan.nb_enabled_inst_extensions = static_cast<int>(device.enabledInstanceExtensionCount);
  vulkan.enabled_dev_extensions = device.enabledDeviceExtensions;
  vulkan.nb_enabled_dev_extensions = static_cast<int>(device.enabledDeviceExtensionCount);
  const int family = static_cast<int>(device.queueFamilyIndex);
  vulkan.queue_family_index = family;
  vulkan.nb_graphics_queues = 1;
  vulkan.queue_family_tx_index = family;
  vulkan.nb_tx_queues = 1;
  vulkan.queue_family_comp_index = family;
  vulkan.nb_comp_queues = 1;
  vulkan.queue_family_encode_index = -1;
  vulkan.queue_family_decode_index = -1;
  if (const int status = av_hwdevice_ctx_init(context.get()); status < 0) {
    error = "av_hwdevice_ctx_init: " + errorText(status);
    return nullptr;
  }
  return context;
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
  FrameRef frame(av_frame_alloc());
  AVVkFrame* vulkan = av_vk_frame_alloc();
  if (!frame || vulkan == nullptr) {
    av_free(vulkan);
    return nullptr;
  }
  vulkan->img[0] = image.image;
  vulkan->tiling = image.tiling;
  vulkan->mem[0] = image.memory;
  vulkan->offset[0] = static_cast<ptrdiff_t>(image.memoryOffset);
  vulkan->size[0] = image.allocationSize;
  // Without the host-visible bit: FFmpeg would map the memory that the
  // library keeps mapped, and copy on the CPU without waiting for the queue.
  vulkan->flags =
      static_cast<VkMemoryPropertyFlagBits>(image.memoryPropertyFlags & ~VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  vulkan->sem[0] = image.workSemaphore;
  frame->buf[0] = av_buffer_create(
      reinterpret_cast<std::uint8_t*>(vulkan), sizeof *vulkan,
      [](void*, std::uint8_t* data) { av_free(data); }, nullptr, 0);
  if (frame->buf[0] == nullptr) {
    av_free(vulkan);
    return nullptr;
  }
  frame->hw_frames_ctx = av_buffer_ref(frames);
  if (frame->hw_frames_ctx == nullptr) return nullptr;
  frame->data[0] = reinterpret_cast<std::uint8_t*>(vulkan);
  frame->format = AV_PIX_FMT_VULKAN;
  frame->width = static_cast<int>(image.extent.width);
  frame->height = static_cast<int>(image.extent.height);
  return frame;
}

VkResult beginFFmpegAccess(const LunvarisVulkanImage& image, AVFrame& wrapped) {
  LunvarisVulkanAccess access{};
  const VkResult begun = image.beginAccess(image.work, &access);
  AVVkFrame& vulkan = vulkanFrame(wrapped);
  // FFmpeg starts every submission with a barrier from layout[0] and a wait
  // for sem[0] at sem_value[0], which it then raises by one per submission.
  vulkan.layout[0] = access.layout;
  vulkan.access[0] = static_cast<VkAccessFlagBits>(0);
  vulkan.sem[0] = access.semaphore;
  vulkan.sem_value[0] = access.value;
  return begun;
}

VkResult endFFmpegAccess(const LunvarisVulkanImage& image, const AVFrame& wrapped) {
  const AVVkFrame& vulkan = vulkanFrame(wrapped);
  return image.endAccess(image.work, vulkan.layout[0], vulkan.sem_value[0]);
}
