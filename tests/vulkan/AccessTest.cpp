// The process's device as renderer frameworks keep it (LunvarisGetVulkanDevice)
// and access handed over with the layout (beginAccess, endAccess): a renderer
// that leaves the image in a layout of its own and records no barrier to the
// host, or that orders its work by the image's semaphore alone and signals it
// itself, as FFmpeg does. Entry points come from the handle through volk.

#include <gtest/gtest.h>
#include <volk.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/TexturePixels.h"
#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/VulkanRendering.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/VulkanImageOf.h"
#include "tests/vulkan/HandleFromC.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lunvaris::testing {
namespace {

class AccessTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }
};

void expectEveryPixel(LunvarisTexture& target, const std::uint8_t (&rgba)[4]) {
  const CFRef<const CFData> bytes = target.getTextureBytes();
  ASSERT_TRUE(bytes);
  for (CFIndex i = 0; i < CFDataGetLength(bytes.get()); i += 4) {
    ASSERT_EQ(std::memcmp(CFDataGetBytePtr(bytes.get()) + i, rgba, 4), 0) << "pixel " << i / 4;
  }
}

bool listed(const char* const* names, std::uint32_t count, const char* name) {
  return std::any_of(names, names + count, [name](const char* n) { return std::strcmp(n, name) == 0; });
}

// One command buffer of the renderer's, recorded by `record`, submitted
// with `with`'s semaphores under the queue lock.
void submitRecorded(rendering::Commands& commands, const std::function<void(VkCommandBuffer)>& record,
                    VkSubmitInfo with = {}) {
  const VkCommandBuffer buffer = commands.record(record);
  ASSERT_NE(buffer, VK_NULL_HANDLE) << commands.error();
  ASSERT_EQ(commands.queue().locked([&] { return commands.submit(buffer, with); }), VK_SUCCESS);
}

// Moves the image from `from` to `to` and clears it there to B, G, R, A =
// `bgra`, as a framework that keeps its own layouts does; no barrier to the host.
void recordClearIn(const LunvarisVulkanImage& image, VkCommandBuffer commands, VkImageLayout from,
                   const std::uint8_t (&bgra)[4]) {
  const VkImageMemoryBarrier toTransfer{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                        .dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                        .oldLayout = from,
                                        .newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                        .image = image.image,
                                        .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
  vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &toTransfer);
  rendering::recordClear(commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         rendering::colourOf(bgra));
}

TEST_F(AccessTest, ProcessDeviceIsWhatEveryTextureDescribesAndOutlivesThem) {
  const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->version, LUNVARIS_VULKAN_DEVICE_VERSION);
  EXPECT_EQ(LunvarisGetVulkanDevice(), device) << "one description for the process";
  {
    LunvarisTexture target(8, 4);
    const LunvarisVulkanImage& image = imageOf(target);
    EXPECT_EQ(image.vulkanDevice, device);
    EXPECT_EQ(image.instance, device->instance);
    EXPECT_EQ(image.physicalDevice, device->physicalDevice);
    EXPECT_EQ(image.device, device->device);
    EXPECT_EQ(image.queue, device->queue);
    EXPECT_EQ(image.queueLock, device->queueLock);
    EXPECT_EQ(image.queueFamilyIndex, device->queueFamilyIndex);
    EXPECT_EQ(image.enabledDeviceExtensions, device->enabledDeviceExtensions);
    EXPECT_EQ(image.enabledFeatures, device->enabledFeatures);
    EXPECT_EQ(image.getInstanceProcAddr, device->getInstanceProcAddr);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(image.physicalDevice, &memory);
    ASSERT_LT(image.memoryTypeIndex, memory.memoryTypeCount);
    EXPECT_EQ(image.memoryPropertyFlags, memory.memoryTypes[image.memoryTypeIndex].propertyFlags);
    EXPECT_EQ(device->memoryPropertyFlags, memory.memoryTypes[device->memoryTypeIndex].propertyFlags);
    EXPECT_EQ(image.memoryTypeIndex, device->memoryTypeIndex) << "every texture's memory is of one type";
    EXPECT_EQ(processDeviceSeenFromC(target.metalTexture()), 1);
  }
  std::uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(device->physicalDevice, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(device->physicalDevice, &familyCount, families.data());
  ASSERT_LT(device->queueFamilyIndex, familyCount);
  EXPECT_EQ(device->queueFlags, families[device->queueFamilyIndex].queueFlags);
  EXPECT_NE(device->queueFlags & VK_QUEUE_GRAPHICS_BIT, 0u);
  EXPECT_EQ(device->queueIndex, 0u);
  // With no texture left, the queue and its lock still serve.
  device->lockQueue(device->queueLock);
  EXPECT_EQ(vkQueueWaitIdle(device->queue), VK_SUCCESS);
  device->unlockQueue(device->queueLock);
}

TEST_F(AccessTest, InstanceHasTheSurfaceExtensionsTheLoaderOffers) {
  const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
  ASSERT_NE(device, nullptr);
  volkInitializeCustom(device->getInstanceProcAddr);
  std::uint32_t count = 0;
  ASSERT_EQ(vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr), VK_SUCCESS);
  std::vector<VkExtensionProperties> offered(count);
  ASSERT_EQ(vkEnumerateInstanceExtensionProperties(nullptr, &count, offered.data()), VK_SUCCESS);
  const auto isOffered = [&offered](const char* name) {
    return std::any_of(offered.begin(), offered.end(), [name](const VkExtensionProperties& e) {
      return std::strcmp(e.extensionName, name) == 0;
    });
  };
  for (const char* surface : {"VK_KHR_surface", "VK_KHR_display", "VK_EXT_headless_surface",
                              "VK_KHR_xcb_surface", "VK_KHR_xlib_surface"}) {
    EXPECT_EQ(listed(device->enabledInstanceExtensions, device->enabledInstanceExtensionCount, surface),
              isOffered(surface))
        << surface;
  }
}

// Qt Quick's way: the frame is drawn and left in a layout of the framework's
// own, with no barrier to the host and no semaphore; endAccess does the rest.
TEST_F(AccessTest, EndOfAccessMovesTheImageBackAndMakesTheRenderersWritesVisible) {
  LunvarisTexture target(16, 8);
  const LunvarisVulkanImage& image = imageOf(target);
  rendering::Commands commands(rendering::Queue::ofTheLibrary(image));
  for (const std::uint8_t red : {std::uint8_t{200}, std::uint8_t{100}}) {
    target.fillColor();
    LunvarisVulkanAccess access{};
    ASSERT_EQ(image.beginAccess(image.work, &access), VK_SUCCESS);
    EXPECT_EQ(access.layout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(access.semaphore, image.workSemaphore);
    submitRecorded(commands, [&](VkCommandBuffer buffer) {
      recordClearIn(image, buffer, access.layout, {10, 20, red, 255});
    });
    ASSERT_EQ(image.endAccess(image.work, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, access.value), VK_SUCCESS);
    expectEveryPixel(target, {red, 20, 10, 255});
  }
}

// FFmpeg's way: its submissions wait for the image's semaphore at the value
// beginAccess gives and signal it themselves, one value after another.
TEST_F(AccessTest, RendererThatSignalsTheImagesSemaphoreItselfIsWaitedForAndCountedOn) {
  LunvarisTexture target(16, 8);
  const LunvarisVulkanImage& image = imageOf(target);
  rendering::Commands commands(rendering::Queue::ofTheLibrary(image));
  LunvarisVulkanAccess access{};
  ASSERT_EQ(image.beginAccess(image.work, &access), VK_SUCCESS);
  std::uint64_t signalled = access.value;
  VkImageLayout layout = access.layout;
  for (const std::uint8_t green : {std::uint8_t{30}, std::uint8_t{60}}) {
    const std::uint64_t wait = signalled;
    const std::uint64_t signal = ++signalled;
    const VkPipelineStageFlags atTop = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    const VkTimelineSemaphoreSubmitInfo values{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                               .waitSemaphoreValueCount = 1,
                                               .pWaitSemaphoreValues = &wait,
                                               .signalSemaphoreValueCount = 1,
                                               .pSignalSemaphoreValues = &signal};
    submitRecorded(commands,
                   [&](VkCommandBuffer buffer) {
                     recordClearIn(image, buffer, layout, {1, green, 3, 4});
                   },
                   {.pNext = &values,
                    .waitSemaphoreCount = 1,
                    .pWaitSemaphores = &access.semaphore,
                    .pWaitDstStageMask = &atTop,
                    .signalSemaphoreCount = 1,
                    .pSignalSemaphores = &access.semaphore});
    layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  }
  ASSERT_EQ(image.endAccess(image.work, layout, signalled), VK_SUCCESS);
  expectEveryPixel(target, {3, 60, 1, 4});
  // The values go on past what the renderer signalled and the library's own.
  ASSERT_EQ(image.beginAccess(image.work, &access), VK_SUCCESS);
  EXPECT_EQ(access.value, signalled + 1);
  image.lockQueue(image.queueLock);
  const std::uint64_t next = image.takeWorkValue(image.work);
  EXPECT_EQ(next, signalled + 2);
  const VkTimelineSemaphoreSubmitInfo nextValue{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                                .signalSemaphoreValueCount = 1,
                                                .pSignalSemaphoreValues = &next};
  const VkSubmitInfo signalNext{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                                .pNext = &nextValue,
                                .signalSemaphoreCount = 1,
                                .pSignalSemaphores = &image.workSemaphore};
  ASSERT_EQ(vkQueueSubmit(image.queue, 1, &signalNext, VK_NULL_HANDLE), VK_SUCCESS);
  image.unlockQueue(image.queueLock);
  ASSERT_EQ(image.endAccess(image.work, access.layout, next), VK_SUCCESS);
  expectEveryPixel(target, {3, 60, 1, 4});
}

// In copy mode what the CPU wrote reaches the image before a renderer that
// waits for the value beginAccess gives; in linear mode there is nothing to
// wait for. The CPU writes by each of its routes, the renderer reads the
// image back into a buffer of its own.
TEST_F(AccessTest, RendererThatWaitsForTheBeginningsValueSeesWhatTheCpuWrote) {
  const std::uint8_t blue[4] = {0xFF, 0x00, 0x00, 0xFF};  // B, G, R, A as the fill writes them
  const struct {
    const char* route;
    void (*write)(LunvarisTexture&);
  } writers[] = {
      {"fillColor", [](LunvarisTexture& target) { target.fillColor(); }},
      {"the pixel lock from C",
       [](LunvarisTexture& target) {
         ASSERT_EQ(pixelsPaintedFromC(target.metalTexture(), 0xFF, 0, 0, 0xFF), 1);
       }},
  };
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.route);
    LunvarisTexture target(8, 4);
    const LunvarisVulkanImage& image = imageOf(target);
    rendering::Commands commands(rendering::Queue::ofTheLibrary(image));
    const VkDeviceSize bytes = image.extent.width * image.extent.height * 4;
    const rendering::HostBuffer buffer(commands.queue(), bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    ASSERT_EQ(buffer.error(), "");
    writer.write(target);

    LunvarisVulkanAccess access{};
    ASSERT_EQ(image.beginAccess(image.work, &access), VK_SUCCESS);
    const VkPipelineStageFlags atTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    const std::uint64_t signal = access.value + 1;
    const VkTimelineSemaphoreSubmitInfo values{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                               .waitSemaphoreValueCount = 1,
                                               .pWaitSemaphoreValues = &access.value,
                                               .signalSemaphoreValueCount = 1,
                                               .pSignalSemaphoreValues = &signal};
    submitRecorded(commands,
                   [&](VkCommandBuffer recording) {
                     const VkBufferImageCopy region{.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                                    .imageExtent = image.extent};
                     vkCmdCopyImageToBuffer(recording, image.image, access.layout, buffer.get(), 1, &region);
                     rendering::recordMemoryBarrier(recording, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                    VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                                    VK_ACCESS_HOST_READ_BIT);
                   },
                   {.pNext = &values,
                    .waitSemaphoreCount = 1,
                    .pWaitSemaphores = &access.semaphore,
                    .pWaitDstStageMask = &atTransfer,
                    .signalSemaphoreCount = 1,
                    .pSignalSemaphores = &access.semaphore});
    ASSERT_EQ(image.endAccess(image.work, access.layout, signal), VK_SUCCESS);
    const VkSemaphoreWaitInfo done{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
                                   .semaphoreCount = 1,
                                   .pSemaphores = &access.semaphore,
                                   .pValues = &signal};
    ASSERT_EQ(vkWaitSemaphores(image.device, &done, UINT64_MAX), VK_SUCCESS);
    for (VkDeviceSize i = 0; i < bytes; i += 4) {
      ASSERT_EQ(std::memcmp(static_cast<const std::uint8_t*>(buffer.mapping()) + i, blue, 4), 0)
          << "pixel " << i / 4;
    }
  }
}

}  // namespace
}  // namespace lunvaris::testing
