#pragma once

// What libplacebo needs to draw into textures: the process's device to
// import, kept for libplacebo's whole life; an image to wrap; frames of its
// RGB textures; and each of its accesses of a texture, handed over with the
// access calls. Also the barrier to the host that a renderer marking its work
// with taken values (takeWorkValue) submits after pl_vulkan_hold.

#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>

#include <cstdint>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "examples/VulkanRendering.h"

/// The process's device as pl_vulkan_import takes it over, with what it was
/// made with; the description lives as long as the process, so libplacebo
/// may outlive every texture.
inline pl_vulkan_import_params placeboImportParams(const LunvarisVulkanDevice& device) {
  pl_vulkan_import_params params{};
  params.instance = device.instance;
  params.get_proc_addr = device.getInstanceProcAddr;
  params.phys_device = device.physicalDevice;
  params.device = device.device;
  params.extensions = device.enabledDeviceExtensions;
  params.num_extensions = static_cast<int>(device.enabledDeviceExtensionCount);
  params.queue_graphics = {device.queueFamilyIndex, device.queueCount};
  params.features = device.enabledFeatures;
  params.lock_queue = [](void* context, int, int) {
    const auto* shared = static_cast<const LunvarisVulkanDevice*>(context);
    shared->lockQueue(shared->queueLock);
  };
  params.unlock_queue = [](void* context, int, int) {
    const auto* shared = static_cast<const LunvarisVulkanDevice*>(context);
    shared->unlockQueue(shared->queueLock);
  };
  params.queue_ctx = const_cast<LunvarisVulkanDevice*>(&device);
  params.max_api_version = device.apiVersion;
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

/// Begins an access of the texture's image, which `wrapped` wraps, and hands
/// it to libplacebo in the access's layout, to be used once the value the
/// access names is reached; false where the access could not begin.
inline bool beginPlaceboAccess(pl_gpu gpu, pl_tex wrapped, const LunvarisVulkanImage& image,
                               LunvarisVulkanAccess& access) {
  if (image.beginAccess(image.work, &access) != VK_SUCCESS) return false;
  pl_vulkan_release(gpu, wrapped, access.layout, {access.semaphore, access.value});
  return true;
}

/// Takes the image back from libplacebo in the access's layout, its work
/// signalling the image's semaphore with the value after the access's, and
/// ends the access there: the library makes libplacebo's writes the host's.
/// False where a step failed.
inline bool endPlaceboAccess(pl_gpu gpu, pl_tex wrapped, const LunvarisVulkanImage& image,
                             const LunvarisVulkanAccess& access) {
  const std::uint64_t drawn = access.value + 1;
  const bool held = pl_vulkan_hold(gpu, wrapped, access.layout, {access.semaphore, drawn});
  // A hold that failed signalled nothing.
  const VkResult ended = image.endAccess(image.work, access.layout, held ? drawn : access.value);
  return held && ended == VK_SUCCESS;
}

/// What pl_vulkan_hold leaves to a caller that marks its work with taken
/// values instead of the access calls: a barrier that makes the device's
/// writes available to the host, recorded once, to be submitted after
/// libplacebo's work (Commands::submitMarked); null after a failure.
inline VkCommandBuffer recordHostBarrierAfterHold(rendering::Commands& commands) {
  return commands.record(
      [](VkCommandBuffer recording) {
        rendering::recordMemoryBarrier(recording, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                       VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                       VK_ACCESS_HOST_READ_BIT);
      },
      VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT);
}
