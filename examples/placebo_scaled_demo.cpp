// An example host with libplacebo as its renderer on the library's own Vulkan
// device: libplacebo imports the device from the texture's handle, wraps the
// published image and scales a test chart into it with its high-quality
// scalers; it hands the image back with pl_vulkan_hold, which signals the
// image's timeline semaphore, so that the read-back waits for this work only.
// The picture lands in placebo-scaled.png.

#include <libplacebo/renderer.h>
#include <libplacebo/vulkan.h>
#include <volk.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/ExampleHost.h"
#include "examples/TestPattern.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int kChartSide = 48;

void lockQueue(void* handle, int, int) {
  const auto* image = static_cast<const LunvarisVulkanImage*>(handle);
  image->lockQueue(image->queueLock);
}

void unlockQueue(void* handle, int, int) {
  const auto* image = static_cast<const LunvarisVulkanImage*>(handle);
  image->unlockQueue(image->queueLock);
}

// libplacebo takes the device over with what the handle says it was made with.
pl_vulkan importDevice(pl_log log, const LunvarisVulkanImage& image) {
  pl_vulkan_import_params params{};
  params.instance = image.instance;
  params.get_proc_addr = image.getInstanceProcAddr;
  params.phys_device = image.physicalDevice;
  params.device = image.device;
  params.extensions = image.enabledDeviceExtensions;
  params.num_extensions = static_cast<int>(image.enabledDeviceExtensionCount);
  params.queue_graphics = {image.queueFamilyIndex, image.queueCount};
  params.features = image.enabledFeatures;
  params.lock_queue = &lockQueue;
  params.unlock_queue = &unlockQueue;
  params.queue_ctx = const_cast<LunvarisVulkanImage*>(&image);
  params.max_api_version = image.apiVersion;
  return pl_vulkan_import(log, &params);
}

pl_tex wrapImage(pl_gpu gpu, const LunvarisVulkanImage& image) {
  pl_vulkan_wrap_params params{};
  params.image = image.image;
  params.width = static_cast<int>(image.extent.width);
  params.height = static_cast<int>(image.extent.height);
  params.format = image.format;
  params.usage = image.usage;
  return pl_vulkan_wrap(gpu, &params);
}

pl_tex makeChart(pl_gpu gpu) {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < kChartSide; ++y) {
    for (int x = 0; x < kChartSide; ++x) {
      const auto pixel = testPatternPixel(x, y, kChartSide, kChartSide);
      rgba.insert(rgba.end(), pixel.begin(), pixel.end());
    }
  }
  pl_tex_params params{};
  params.w = kChartSide;
  params.h = kChartSide;
  params.format = pl_find_named_fmt(gpu, "rgba8");
  params.sampleable = true;
  params.initial_data = rgba.data();
  return pl_tex_create(gpu, &params);
}

pl_frame frameOf(pl_tex texture) {
  pl_frame frame{};
  frame.num_planes = 1;
  frame.planes[0].texture = texture;
  frame.planes[0].components = 4;
  for (int i = 0; i < 4; ++i) frame.planes[0].component_mapping[i] = i;
  frame.repr = pl_color_repr_rgb;
  frame.color = pl_color_space_srgb;
  return frame;
}

// pl_vulkan_hold leaves the host's view to its caller: one barrier that makes
// the device's writes available to the host, recorded once.
class HostBarrier {
 public:
  explicit HostBarrier(const LunvarisVulkanImage& image) : image_(image) {
    const VkCommandPoolCreateInfo poolInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                           .queueFamilyIndex = image.queueFamilyIndex};
    const VkCommandBufferAllocateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                 .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 .commandBufferCount = 1};
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                         .flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT};
    const VkMemoryBarrier toHost{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                 .srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT,
                                 .dstAccessMask = VK_ACCESS_HOST_READ_BIT};
    if (vkCreateCommandPool(image.device, &poolInfo, nullptr, &pool_) != VK_SUCCESS) return;
    VkCommandBufferAllocateInfo fromPool = bufferInfo;
    fromPool.commandPool = pool_;
    if (vkAllocateCommandBuffers(image.device, &fromPool, &commands_) != VK_SUCCESS ||
        vkBeginCommandBuffer(commands_, &begin) != VK_SUCCESS) {
      return;
    }
    vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &toHost, 0, nullptr, 0, nullptr);
    recorded_ = vkEndCommandBuffer(commands_) == VK_SUCCESS;
  }
  ~HostBarrier() {
    if (pool_ == VK_NULL_HANDLE) return;
    image_.lockQueue(image_.queueLock);
    vkQueueWaitIdle(image_.queue);
    image_.unlockQueue(image_.queueLock);
    vkDestroyCommandPool(image_.device, pool_, nullptr);
  }
  HostBarrier(const HostBarrier&) = delete;
  HostBarrier& operator=(const HostBarrier&) = delete;

  // After everything submitted so far, and signals the image's semaphore.
  bool submit() {
    if (!recorded_) return false;
    image_.lockQueue(image_.queueLock);
    const std::uint64_t value = image_.takeWorkValue(image_.work);
    const VkTimelineSemaphoreSubmitInfo timeline{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                                 .signalSemaphoreValueCount = 1,
                                                 .pSignalSemaphoreValues = &value};
    const VkSubmitInfo info{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                            .pNext = &timeline,
                            .commandBufferCount = 1,
                            .pCommandBuffers = &commands_,
                            .signalSemaphoreCount = 1,
                            .pSignalSemaphores = &image_.workSemaphore};
    const bool submitted = vkQueueSubmit(image_.queue, 1, &info, VK_NULL_HANDLE) == VK_SUCCESS;
    image_.unlockQueue(image_.queueLock);
    return submitted;
  }

 private:
  const LunvarisVulkanImage& image_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  bool recorded_ = false;
};

bool drawScaledChart(LunvarisTexture& target, const LunvarisVulkanImage& image) {
  pl_log_params logParams{};
  logParams.log_cb = pl_log_color;
  logParams.log_level = PL_LOG_WARN;
  pl_log log = pl_log_create(PL_API_VER, &logParams);
  pl_vulkan vulkan = importDevice(log, image);
  if (vulkan == nullptr) {
    std::fprintf(stderr, "libplacebo could not import the device\n");
    pl_log_destroy(&log);
    return false;
  }
  pl_gpu gpu = vulkan->gpu;
  pl_tex wrapped = wrapImage(gpu, image);
  pl_tex chart = makeChart(gpu);
  pl_renderer renderer = pl_renderer_create(log, gpu);
  HostBarrier hostBarrier(image);
  bool drawn = wrapped != nullptr && chart != nullptr;
  if (drawn) {
    // The image is the host's until released, and in the layout the handle names.
    pl_vulkan_release(gpu, wrapped, image.layout, {});
    const pl_frame source = frameOf(chart);
    const pl_frame destination = frameOf(wrapped);
    drawn = pl_render_image(renderer, &source, &destination, &pl_render_high_quality_params);
    // Back in the handle's layout, the image's semaphore signalled once done;
    // then the barrier to the host, which the read-back waits for.
    const std::uint64_t held = image.takeWorkValue(image.work);
    drawn = pl_vulkan_hold(gpu, wrapped, image.layout, {image.workSemaphore, held}) && drawn;
    drawn = hostBarrier.submit() && drawn;
  }
  const CFRef<const CFData> rgba = target.getTextureBytes();
  pl_renderer_destroy(&renderer);
  pl_tex_destroy(gpu, &chart);
  pl_tex_destroy(gpu, &wrapped);
  pl_vulkan_destroy(&vulkan);
  pl_log_destroy(&log);
  return drawn && rgba;
}

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions options;
  if (!readExampleOptions(argc, argv, options)) return 2;
  LunvarisTexture target(options.width, options.height);
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
  if (image == nullptr || image->version < 2) {
    std::printf("no Vulkan drawing here: the target has no Vulkan image on this machine\n");
    return 0;
  }
  volkInitializeCustom(image->getInstanceProcAddr);
  volkLoadInstanceOnly(image->instance);
  volkLoadDevice(image->device);

  const bool drawn = drawScaledChart(target, *image);
  std::printf("libplacebo scaled a %dx%d chart to %lldx%lld on the shared device: %s\n", kChartSide,
              kChartSide, static_cast<long long>(options.width), static_cast<long long>(options.height),
              verdict(drawn));
  const auto path = options.output / "placebo-scaled.png";
  if (!drawn || !writePng(path, target.getTextureBytes(), options.width, options.height)) return 1;
  std::printf("wrote %s\n", path.c_str());
  return 0;
}
