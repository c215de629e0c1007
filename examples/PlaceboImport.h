#pragma once

// What libplacebo needs to draw into a texture, from the handle alone: the
// device to import and the image to wrap, frames of its RGB textures, and the
// barrier to the host that pl_vulkan_hold leaves to its caller.

#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "examples/VulkanRendering.h"

/// The library's device as pl_vulkan_import takes it over, with what the
/// handle says it was made with; the handle outlives the import.
inline pl_vulkan_import_params placeboImportParams(const LunvarisVulkanImage& image) {
  pl_vulkan_import_params params{};
  params.instance = image.instance;
  params.get_proc_addr = image.getInstanceProcAddr;
  params.phys_device = image.physicalDevice;
  params.device = image.device;
  params.extensions = image.enabledDeviceExtensions;
  params.num_extensions = static_cast<int>(image.enabledDeviceExtensionCount);
  params.queue_graphics = {image.queueFamilyIndex, image.queueCount};
  params.features = image.enabledFeatures;
  params.lock_queue = [](void* handle, int, int) {
    const auto* shared = static_cast<const LunvarisVulkanImage*>(handle);
    shared->lockQueue(shared->queueLock);
  };
  params.unlock_queue = [](void* handle, int, int) {
    const auto* shared = static_cast<const LunvarisVulkanImage*>(handle);
    shared->unlockQueue(shared->queueLock);
  };
  params.queue_ctx = const_cast<LunvarisVulkanImage*>(&image);
  params.max_api_version = image.apiVersion;
  return params;
}

/// `vulkanImage`, made as the handle's image is, as pl_vulkan_wrap takes it.
inline pl_vulkan_wrap_params placeboWrapParams(VkImage vulkanImage, const LunvarisVulkanImage& image) {
  pl_vulkan_wrap_params params{};
  params.image = vulkanImage;
  params.width = static_cast<int>(image.extent.width);
  params.height = static_cast<int>(image.extent.height);
  params.format = image.format;
  params.usage = image.usage;
  return params;
}

/// A frame of the RGBA texture, in sRGB, cropped to `crop` (none: the whole).
inline pl_frame placeboFrameOf(pl_tex texture, pl_rect2df crop = {}) {
  pl_frame frame{};
  frame.num_planes = 1;
  frame.planes[0].texture = texture;
  frame.planes[0].components = 4;
  for (int i = 0; i < 4; ++i) frame.planes[0].component_mapping[i] = i;
  frame.repr = pl_color_repr_rgb;
  frame.color = pl_color_space_srgb;
  frame.crop = crop;
  return frame;
}

/// What pl_vulkan_hold leaves to its caller: a barrier that makes the
/// device's writes available to the host, recorded once, to be submitted
/// after libplacebo's work (Commands::submitMarked); null after a failure.
inline VkCommandBuffer recordHostBarrierAfterHold(rendering::Commands& commands) {
  return commands.record(
      [](VkCommandBuffer recording) {
        rendering::recordMemoryBarrier(recording, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                       VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                       VK_ACCESS_HOST_READ_BIT);
      },
      VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
}
