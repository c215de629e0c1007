#include "platform/devices/vulkan/choice/DeviceChoice.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "platform/devices/vulkan/api/Reasons.h"
#include "platform/devices/vulkan/choice/DriverRoom.h"
#include "platform/devices/vulkan/image/DeviceMemory.h"
#include "platform/devices/vulkan/image/TextureImage.h"

namespace lunvaris::platform::vulkan {
namespace {

// -1: no mode forced; otherwise the mode's value.
std::atomic<int> forcedMode{-1};

std::optional<TextureMode> forcedTextureMode() noexcept {
  const int mode = forcedMode.load();
  if (mode < 0) return std::nullopt;
  return static_cast<TextureMode>(mode);
}

// Discrete GPUs first, then integrated and virtual ones, then CPU devices.
int preference(VkPhysicalDeviceType type) noexcept {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return 3;
    default:
      return 4;
  }
}

// What refused a probe's image, in `why`.
bool refused(const TextureImage& probe, std::string& why) {
  why = probe.why();
  if (probe.whyResult() != VK_SUCCESS) why += std::string(": ") + resultName(probe.whyResult());
  return false;
}

// A page of shareable memory for a probe; null, with the reason in `why`,
// where the process has none.
std::shared_ptr<PixelMemory> probeMemory(std::string& why) {
  auto memory = PixelMemory::makeShareable(pageSize());
  if (memory == nullptr) why = "no memory for the probe";
  return memory;
}

// Whether the probe's `work` ran; the memory type its image is bound to.
bool probeRan(TextureImage& probe, const char* work, std::uint32_t& memoryType, std::string& why) {
  if (!probe.finishWork()) {
    why = std::string("the probe's ") + work + " did not run";
    return false;
  }
  memoryType = probe.handle().memoryTypeIndex;
  return true;
}

// A real import of what a one-pixel render target is: a page of shareable
// memory with one row of pixel-buffer alignment, as a linear BGRA8 colour
// attachment. The image goes before its memory.
bool importsRenderTargets(const VulkanContext& context, const std::shared_ptr<SharedQueue>& queue,
                          std::uint32_t& memoryType, std::string& why) {
  const auto memory = probeMemory(why);
  if (memory == nullptr) return false;
  TextureImage probe(queue);
  if (probe.create(VK_FORMAT_B8G8R8A8_UNORM, 1, 1, TextureMode::Linear, TextureImage::CpuMemory::Imported) !=
      kCVReturnSuccess) {
    return refused(probe, why);
  }
  if (probe.rowPitch() != kPixelRowAlignment) {
    why = "its linear rows are not the pixel buffer's";
    return false;
  }
  if (probe.bind(*memory, context.description()) != kCVReturnSuccess) return refused(probe, why);
  return probeRan(probe, "layout move", memoryType, why);
}

// The same in copy mode, with both copies run: into the image at a renderer's
// hold of the queue, and back for the CPU after it.
bool copiesRenderTargets(const VulkanContext& context, const std::shared_ptr<SharedQueue>& queue,
                         std::uint32_t& memoryType, std::string& why) {
  const auto memory = probeMemory(why);
  if (memory == nullptr) return false;
  TextureImage probe(queue);
  if (probe.create(VK_FORMAT_B8G8R8A8_UNORM, 1, 1, TextureMode::Copy, TextureImage::CpuMemory::Imported,
                   kPixelRowAlignment, 4 /* bytes of a BGRA8 texel */) != kCVReturnSuccess ||
      probe.bind(*memory, context.description()) != kCVReturnSuccess) {
    return refused(probe, why);
  }
  const LunvarisVulkanImage& handle = probe.handle();
  handle.lockQueue(handle.queueLock);
  handle.unlockQueue(handle.queueLock);
  return probeRan(probe, "copies", memoryType, why);
}

// The same over memory of the device's own, exported as a descriptor too.
bool exportsRenderTargets(const VulkanContext& context, const std::shared_ptr<SharedQueue>& queue,
                          std::uint32_t& memoryType) {
  VkDeviceSize rowPitch = 0;
  const auto memory = DeviceMemory::make(queue, VK_FORMAT_B8G8R8A8_UNORM, 1, 1, rowPitch);
  if (memory == nullptr) return false;
  const int fd = memory->exportFd();
  if (fd < 0) return false;
  close(fd);
  TextureImage probe(queue);
  if (probe.create(VK_FORMAT_B8G8R8A8_UNORM, 1, 1, TextureMode::Linear,
                   TextureImage::CpuMemory::DeviceOwned) != kCVReturnSuccess ||
      probe.rowPitch() != rowPitch || probe.bind(*memory, context.description()) != kCVReturnSuccess ||
      !probe.finishWork()) {
    return false;
  }
  memoryType = probe.handle().memoryTypeIndex;
  return true;
}

// Takes the mode the opened device's textures take, proved by a real import;
// false for none, with the reason in `why`.
bool chooseMode(VulkanContext& context, std::string& why) {
  const Device& device = context.device();
  const std::shared_ptr<SharedQueue> queue = context.queue();
  const RenderTilings tilings = device.renderTilings(VK_FORMAT_B8G8R8A8_UNORM);
  const std::optional<TextureMode> forced = forcedTextureMode();
  std::string linearWhy;
  // Linear where the device draws into linear images in memory that is the
  // CPU's: a device with memory of its own lays pixel buffers out as it
  // likes, only memory it imports must have the platform's rows.
  if (forced == TextureMode::Copy) {
    linearWhy = "copy mode forced";
  } else if (!tilings.linear) {
    linearWhy = "it draws into no linear B8G8R8A8_UNORM image";
  } else if (!forced && device.hasSeparateMemory()) {
    linearWhy = "its memory is its own, across a bus";
  } else {
    std::uint32_t memoryType = 0;
    const bool exports = device.vk().vkGetMemoryFdKHR != nullptr &&
                         device.features().enabled(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME) &&
                         exportsRenderTargets(context, queue, memoryType);
    if (exports || importsRenderTargets(context, queue, memoryType, linearWhy)) {
      context.takeMode(TextureMode::Linear, exports, memoryType,
                       forced ? "linear mode forced"
                              : std::string("it draws into linear images and its memory is the CPU's; ") +
                                    (exports ? "pixel buffers get memory it makes and exports"
                                             : "it imports the pixel buffers' memory"));
      return true;
    }
    linearWhy = "linear: " + linearWhy;
  }
  std::string copyWhy;
  if (forced == TextureMode::Linear) {
    copyWhy = "linear mode forced";
  } else if (!tilings.optimal) {
    copyWhy = "it draws into no optimal B8G8R8A8_UNORM image";
  } else if (std::uint32_t memoryType = 0; copiesRenderTargets(context, queue, memoryType, copyWhy)) {
    context.takeMode(TextureMode::Copy, false, memoryType,
                     forced ? "copy mode forced" : "linear mode is out (" + linearWhy + "); it copies");
    return true;
  }
  why = "no linear mode (" + linearWhy + "), no copy mode (" + copyWhy + ")";
  return false;
}

}  // namespace

void forceTextureMode(std::optional<TextureMode> mode) noexcept {
  forcedMode.store(mode ? static_cast<int>(*mode) : -1);
}

std::shared_ptr<VulkanContext> chooseDevice() noexcept {
  try {
    std::string why;
    if (!roomForDriver()) {
      keepReason(Refusal::Device, "the process's limits leave no room for a Vulkan driver (%s)",
                 kDriverRoomText);
      return nullptr;
    }
    const auto instance = std::make_shared<Instance>();
    if (!instance->create(why)) {
      keepReason(Refusal::Device, "%s", why.c_str());
      return nullptr;
    }
    std::string passedOver;
    std::vector<Instance::Candidate> candidates = instance->candidates(passedOver);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return preference(a.type) < preference(b.type); });
    for (const Instance::Candidate& candidate : candidates) {
      auto context = std::make_shared<VulkanContext>(instance);
      if (context->open(candidate, why) && chooseMode(*context, why)) return context;
      passedOver += std::string(context->device().properties().deviceName) + ": " + why + "; ";
    }
    if (passedOver.empty()) passedOver = "the loader lists no physical device; ";
    passedOver.resize(passedOver.size() - 2);
    keepReason(Refusal::Device, "no Vulkan device serves: %s", passedOver.c_str());
    return nullptr;
  } catch (const std::bad_alloc&) {
    keepReason(Refusal::Device, "no memory to choose a Vulkan device");
    return nullptr;
  }
}

}  // namespace lunvaris::platform::vulkan
