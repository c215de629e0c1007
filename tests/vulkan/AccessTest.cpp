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
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "tests/support/PlatformFixture.h"
#include "tests/vulkan/ClearRenderer.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lunvaris::testing {
namespace {

class AccessTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }
};

const LunvarisVulkanImage& imageOf(const LunvarisTexture& target) {
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
  EXPECT_NE(image, nullptr);
  static const LunvarisVulkanImage none{};
  return image == nullptr ? none : *image;
}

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

// One command buffer of the renderer's, recorded by `record`, submitted with
// `submit`'s semaphores; the caller holds the lock.
template <typename Record>
void submitRecorded(ClearRenderer& renderer, const LunvarisVulkanImage& image, Record record,
                    const VkTimelineSemaphoreSubmitInfo* timelines, VkSubmitInfo submit) {
  const VkCommandBufferAllocateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                               .commandPool = renderer.pool(),
                                               .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                               .commandBufferCount = 1};
  VkCommandBuffer commands = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateCommandBuffers(image.device, &bufferInfo, &commands), VK_SUCCESS);
  const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  ASSERT_EQ(vkBeginCommandBuffer(commands, &begin), VK_SUCCESS);
  record(commands);
  ASSERT_EQ(vkEndCommandBuffer(commands), VK_SUCCESS);
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.pNext = timelines;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  ASSERT_EQ(vkQueueSubmit(image.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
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
  VkClearColorValue colour{};
  for (int channel = 0; channel < 3; ++channel) colour.float32[channel] = bgra[2 - channel] / 255.0f;
  colour.float32[3] = bgra[3] / 255.0f;
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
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
    loadEntryPoints(image);
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(image.physicalDevice, &memory);
    ASSERT_LT(image.memoryTypeIndex, memory.memoryTypeCount);
    EXPECT_EQ(image.memoryPropertyFlags, memory.memoryTypes[image.memoryTypeIndex].propertyFlags);
    EXPECT_EQ(device->memoryPropertyFlags, memory.memoryTypes[device->memoryTypeIndex].propertyFlags);
    EXPECT_EQ(image.memoryTypeIndex, device->memoryTypeIndex) << "every texture's memory is of one type";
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
  ClearRenderer renderer(image);
  for (const std::uint8_t red : {std::uint8_t{200}, std::uint8_t{100}}) {
    target.fillColor();
    LunvarisVulkanAccess access{};
    ASSERT_EQ(image.beginAccess(image.work, &access), VK_SUCCESS);
    EXPECT_EQ(access.layout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(access.semaphore, image.workSemaphore);
    image.lockQueue(image.queueLock);
    submitRecorded(renderer, image,
                   [&](VkCommandBuffer commands) {
                     recordClearIn(image, commands, access.layout, {10, 20, red, 255});
                   },
                   nullptr, {});
    image.unlockQueue(image.queueLock);
    ASSERT_EQ(image.endAccess(image.work, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, access.value), VK_SUCCESS);
    expectEveryPixel(target, {red, 20, 10, 255});
  }
}

// FFmpeg's way: its submissions wait for the image's semaphore at the value
// beginAccess gives and signal it themselves, one value after another.
TEST_F(AccessTest, RendererThatSignalsTheImagesSemaphoreItselfIsWaitedForAndCountedOn) {
  LunvarisTexture target(16, 8);
  const LunvarisVulkanImage& image = imageOf(target);
  ClearRenderer renderer(image);
  LunvarisVulkanAccess access{};
  ASSERT_EQ(image.beginAccess(image.work, &access), VK_SUCCESS);
  std::uint64_t signalled = access.value;
  VkImageLayout layout = access.layout;
  image.lockQueue(image.queueLock);
  for (const std::uint8_t green : {std::uint8_t{30}, std::uint8_t{60}}) {
    const std::uint64_t wait = signalled;
    const std::uint64_t signal = ++signalled;
    const VkPipelineStageFlags atTop = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    const VkTimelineSemaphoreSubmitInfo values{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                               .waitSemaphoreValueCount = 1,
                                               .pWaitSemaphoreValues = &wait,
                                               .signalSemaphoreValueCount = 1,
                                               .pSignalSemaphoreValues = &signal};
    submitRecorded(renderer, image,
                   [&](VkCommandBuffer commands) {
                     recordClearIn(image, commands, layout, {1, green, 3, 4});
                   },
                   &values,
                   {.waitSemaphoreCount = 1,
                    .pWaitSemaphores = &access.semaphore,
                    .pWaitDstStageMask = &atTop,
                    .signalSemaphoreCount = 1,
                    .pSignalSemaphores = &access.semaphore});
    layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  }
  image.unlockQueue(image.queueLock);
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
// wait for. The renderer reads the image back into a buffer of its own.
TEST_F(AccessTest, RendererThatWaitsForTheBeginningsValueSeesWhatTheCpuWrote) {
  LunvarisTexture target(8, 4);
  const LunvarisVulkanImage& image = imageOf(target);
  ClearRenderer renderer(image);
  target.fillColor();
  LunvarisVulkanAccess access{};
  ASSERT_EQ(image.beginAccess(image.work, &access), VK_SUCCESS);

  const VkDeviceSize bytes = image.extent.width * image.extent.height * 4;
  const VkBufferCreateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                      .size = bytes,
                                      .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT};
  VkBuffer buffer = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateBuffer(image.device, &bufferInfo, nullptr, &buffer), VK_SUCCESS);
  VkMemoryRequirements needs{};
  vkGetBufferMemoryRequirements(image.device, buffer, &needs);
  VkPhysicalDeviceMemoryProperties memory{};
  vkGetPhysicalDeviceMemoryProperties(image.physicalDevice, &memory);
  std::uint32_t type = 0;
  while (type < memory.memoryTypeCount &&
         ((needs.memoryTypeBits & (1u << type)) == 0 ||
          (memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) == 0)) {
    ++type;
  }
  ASSERT_LT(type, memory.memoryTypeCount);
  const VkMemoryAllocateInfo allocation{
      .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, .allocationSize = needs.size, .memoryTypeIndex = type};
  VkDeviceMemory bufferMemory = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateMemory(image.device, &allocation, nullptr, &bufferMemory), VK_SUCCESS);
  ASSERT_EQ(vkBindBufferMemory(image.device, buffer, bufferMemory, 0), VK_SUCCESS);

  const VkPipelineStageFlags atTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
  const std::uint64_t signal = access.value + 1;
  const VkTimelineSemaphoreSubmitInfo values{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                             .waitSemaphoreValueCount = 1,
                                             .pWaitSemaphoreValues = &access.value,
                                             .signalSemaphoreValueCount = 1,
                                             .pSignalSemaphoreValues = &signal};
  image.lockQueue(image.queueLock);
  submitRecorded(renderer, image,
                 [&](VkCommandBuffer commands) {
                   const VkBufferImageCopy region{.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                                  .imageExtent = image.extent};
                   vkCmdCopyImageToBuffer(commands, image.image, access.layout, buffer, 1, &region);
                   const VkMemoryBarrier toHost{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER,
                                                .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                                .dstAccessMask = VK_ACCESS_HOST_READ_BIT};
                   vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        0, 1, &toHost, 0, nullptr, 0, nullptr);
                 },
                 &values,
                 {.waitSemaphoreCount = 1,
                  .pWaitSemaphores = &access.semaphore,
                  .pWaitDstStageMask = &atTransfer,
                  .signalSemaphoreCount = 1,
                  .pSignalSemaphores = &access.semaphore});
  image.unlockQueue(image.queueLock);
  ASSERT_EQ(image.endAccess(image.work, access.layout, signal), VK_SUCCESS);
  const VkSemaphoreWaitInfo done{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
                                 .semaphoreCount = 1,
                                 .pSemaphores = &access.semaphore,
                                 .pValues = &signal};
  ASSERT_EQ(vkWaitSemaphores(image.device, &done, UINT64_MAX), VK_SUCCESS);
  void* mapped = nullptr;
  ASSERT_EQ(vkMapMemory(image.device, bufferMemory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
  const std::uint8_t blue[4] = {0xFF, 0x00, 0x00, 0xFF};  // B, G, R, A as the fill wrote them
  for (VkDeviceSize i = 0; i < bytes; i += 4) {
    ASSERT_EQ(std::memcmp(static_cast<std::uint8_t*>(mapped) + i, blue, 4), 0) << "pixel " << i / 4;
  }
  vkUnmapMemory(image.device, bufferMemory);
  vkDestroyBuffer(image.device, buffer, nullptr);
  vkFreeMemory(image.device, bufferMemory, nullptr);
}

}  // namespace
}  // namespace lunvaris::testing
