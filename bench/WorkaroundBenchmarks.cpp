// What the driver workaround costs a renderer on a device of its own on the
// shared instance: its calls loaded through the handle's vkGetInstanceProcAddr
// (through:1; where the driver needs the workaround, as lavapipe of Mesa 22.x
// does, the wrapper) beside the loader's own (through:0).

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <volk.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

PFN_vkGetInstanceProcAddr loadersOwn() {
  static const auto entry = [] {
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    return loader == nullptr
               ? nullptr
               : reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
  }();
  return entry;
}

// A device with timeline semaphores on the shared instance's physical device,
// made and loaded (volk) through one vkGetInstanceProcAddr; it ends idle.
class TimelineDevice {
 public:
  TimelineDevice(const LunvarisVulkanImage& image, PFN_vkGetInstanceProcAddr getInstanceProcAddr) {
    volkInitializeCustom(getInstanceProcAddr);
    volkLoadInstanceOnly(image.instance);
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queueInfo{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                            .queueFamilyIndex = image.queueFamilyIndex,
                                            .queueCount = 1,
                                            .pQueuePriorities = &priority};
    const VkPhysicalDeviceVulkan12Features vulkan12{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, .timelineSemaphore = VK_TRUE};
    const VkDeviceCreateInfo info{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                  .pNext = &vulkan12,
                                  .queueCreateInfoCount = 1,
                                  .pQueueCreateInfos = &queueInfo};
    if (vkCreateDevice(image.physicalDevice, &info, nullptr, &device) != VK_SUCCESS) return;
    volkLoadDevice(device);
    vkGetDeviceQueue(device, image.queueFamilyIndex, 0, &queue);
  }
  ~TimelineDevice() {
    if (device == VK_NULL_HANDLE) return;
    vkDeviceWaitIdle(device);
    vkDestroyDevice(device, nullptr);
  }
  TimelineDevice(const TimelineDevice&) = delete;
  TimelineDevice& operator=(const TimelineDevice&) = delete;

  VkSemaphore newTimeline() const {
    const VkSemaphoreTypeCreateInfo type{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
                                         .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE};
    const VkSemaphoreCreateInfo info{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, .pNext = &type};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    vkCreateSemaphore(device, &info, nullptr, &semaphore);
    return semaphore;
  }
  // An empty batch that signals each of `semaphores` with `value`, and the
  // wait until it has.
  void signalAndWait(const std::vector<VkSemaphore>& semaphores, std::uint64_t value) const {
    const std::vector<std::uint64_t> values(semaphores.size(), value);
    const VkTimelineSemaphoreSubmitInfo timeline{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                                 .signalSemaphoreValueCount = std::uint32_t(values.size()),
                                                 .pSignalSemaphoreValues = values.data()};
    const VkSubmitInfo submit{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                              .pNext = &timeline,
                              .signalSemaphoreCount = std::uint32_t(semaphores.size()),
                              .pSignalSemaphores = semaphores.data()};
    vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
    const VkSemaphoreWaitInfo wait{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
                                   .semaphoreCount = std::uint32_t(semaphores.size()),
                                   .pSemaphores = semaphores.data(),
                                   .pValues = values.data()};
    vkWaitSemaphores(device, &wait, UINT64_MAX);
  }

  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
};

// Runs `row` on a device made through the vkGetInstanceProcAddr that
// state.range(0) names, on the shared instance.
template <void (*Row)(benchmark::State&, const TimelineDevice&)>
void onOwnDevice(benchmark::State& state) {
  lunvaris::testing::forceDeviceKindForTesting(lunvaris::testing::DeviceKind::Vulkan);
  {
    LunvarisTexture target(16, 16);
    const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
    if (image == nullptr || loadersOwn() == nullptr) {
      state.SkipWithError("this machine has no Vulkan device");
    } else {
      const TimelineDevice device(*image, state.range(0) == 1 ? image->getInstanceProcAddr : loadersOwn());
      if (device.device == VK_NULL_HANDLE) {
        state.SkipWithError("no device with timeline semaphores");
      } else {
        Row(state, device);
      }
    }
  }
  lunvaris::testing::forceDeviceKindForTesting(lunvaris::testing::DeviceKind::Software);
}

// The destroys of semaphores whose submission is done: the time of
// state.range(1) destroys, made once the submission that signalled them all
// has been waited for (a renderer library's staging buffers each have a
// submission of their own: 1). With range(2) 1, the queue is idle before
// them, so that the driver is done with the submission; with 0, the destroys
// follow the wait at once, and the wrapper's wait for the driver's last
// steps, which the workaround is for, is part of their time.
void BM_DestroyDoneSemaphores(benchmark::State& state, const TimelineDevice& device) {
  std::vector<VkSemaphore> semaphores(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    for (VkSemaphore& semaphore : semaphores) semaphore = device.newTimeline();
    device.signalAndWait(semaphores, 1);
    if (state.range(2) == 1) vkQueueWaitIdle(device.queue);
    const auto start = std::chrono::steady_clock::now();
    for (VkSemaphore semaphore : semaphores) vkDestroySemaphore(device.device, semaphore, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// One submission that signals a semaphore, and the wait for it: where the
// workaround is on, the submission carries the wrapper's batch besides.
void BM_SubmitAndWait(benchmark::State& state, const TimelineDevice& device) {
  const std::vector<VkSemaphore> semaphore{device.newTimeline()};
  std::uint64_t value = 0;
  for (auto _ : state) device.signalAndWait(semaphore, ++value);
  vkDestroySemaphore(device.device, semaphore.front(), nullptr);
}

BENCHMARK(onOwnDevice<BM_DestroyDoneSemaphores>)
    ->Name("BM_DestroyDoneSemaphores")
    ->ArgNames({"through", "semaphores", "idle"})
    ->ArgsProduct({{0, 1}, {1, 64}, {0, 1}})
    ->UseManualTime()
    // By count: the untimed part of an iteration is a hundred times the timed.
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(onOwnDevice<BM_SubmitAndWait>)
    ->Name("BM_SubmitAndWait")
    ->ArgName("through")
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
