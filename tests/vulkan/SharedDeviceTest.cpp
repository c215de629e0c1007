// The shared device as a renderer library takes it over: what the handle says
// it was made with, that it outlives every target, that the queue lock lets
// the library be called from under it, and that a read-back waits only for
// the work a renderer marked on its own image. Entry points come from the
// handle's vkGetInstanceProcAddr through volk.

#include <gtest/gtest.h>
#include <volk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

class SharedDeviceTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }
};

// A hang is a failure, not a test that never ends.
template <typename Body>
void withinAMinute(Body&& body) {
  auto done = std::async(std::launch::async, std::forward<Body>(body));
  if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    std::_Exit(1);
  }
  done.get();
}

void expectEveryPixel(LunvarisTexture& target, const std::uint8_t (&rgba)[4]) {
  const CFRef<const CFData> bytes = target.getTextureBytes();
  ASSERT_TRUE(bytes);
  for (CFIndex i = 0; i < CFDataGetLength(bytes.get()); i += 4) {
    ASSERT_EQ(std::memcmp(CFDataGetBytePtr(bytes.get()) + i, rgba, 4), 0) << "pixel " << i / 4;
  }
}

std::vector<std::string> supportedDeviceExtensions(const LunvarisVulkanImage& image) {
  std::uint32_t count = 0;
  EXPECT_EQ(vkEnumerateDeviceExtensionProperties(image.physicalDevice, nullptr, &count, nullptr), VK_SUCCESS);
  std::vector<VkExtensionProperties> extensions(count);
  EXPECT_EQ(vkEnumerateDeviceExtensionProperties(image.physicalDevice, nullptr, &count, extensions.data()),
            VK_SUCCESS);
  std::vector<std::string> names;
  for (const VkExtensionProperties& extension : extensions) names.emplace_back(extension.extensionName);
  return names;
}

bool contains(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(SharedDeviceTest, HandleDescribesWhatTheDeviceWasMadeWith) {
  LunvarisTexture target(8, 2);
  const LunvarisVulkanImage& image = imageOf(target);
  ASSERT_EQ(image.version, LUNVARIS_VULKAN_IMAGE_VERSION);

  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(image.physicalDevice, &properties);
  EXPECT_EQ(image.apiVersion,
            properties.apiVersion >= VK_API_VERSION_1_2 ? VK_API_VERSION_1_2 : VK_API_VERSION_1_1);

  const std::vector<std::string> supported = supportedDeviceExtensions(image);
  std::vector<std::string> enabled(image.enabledDeviceExtensions,
                                   image.enabledDeviceExtensions + image.enabledDeviceExtensionCount);
  for (const std::string& name : enabled) EXPECT_TRUE(contains(supported, name.c_str())) << name;
  EXPECT_TRUE(contains(enabled, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME));
  for (const char* wanted :
       {VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME,
        VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME, VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME}) {
    EXPECT_EQ(contains(enabled, wanted), contains(supported, wanted)) << wanted;
  }
  EXPECT_EQ(timelineSemaphoresSeenFromC(target.metalTexture()), 1);
  EXPECT_EQ(deviceExtensionSeenFromC(target.metalTexture(), VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME), 1);
  EXPECT_EQ(version1ReaderSeesTheSameFromC(target.metalTexture()), 1);

  // Every struct of the chain asks for no more than the device supports.
  ASSERT_NE(image.enabledFeatures, nullptr);
  VkPhysicalDeviceSynchronization2Features supported2{
      .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
  VkPhysicalDeviceVulkan12Features supported12{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
                                               .pNext = &supported2};
  VkPhysicalDeviceFeatures2 supportedCore{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2,
                                          .pNext = &supported12};
  vkGetPhysicalDeviceFeatures2(image.physicalDevice, &supportedCore);
  const auto* enabledCore = reinterpret_cast<const VkBool32*>(&image.enabledFeatures->features);
  const auto* supportedFlags = reinterpret_cast<const VkBool32*>(&supportedCore.features);
  for (std::size_t i = 0; i < sizeof(VkPhysicalDeviceFeatures) / sizeof(VkBool32); ++i) {
    EXPECT_LE(enabledCore[i], supportedFlags[i]) << "core feature " << i;
  }
  bool synchronization2 = false;
  for (auto* s = static_cast<const VkBaseInStructure*>(image.enabledFeatures->pNext); s != nullptr;
       s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES) {
      synchronization2 =
          reinterpret_cast<const VkPhysicalDeviceSynchronization2Features*>(s)->synchronization2;
    }
  }
  EXPECT_EQ(synchronization2, supported2.synchronization2 == VK_TRUE &&
                                  contains(supported, VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME));

  EXPECT_LT(image.queueIndex, image.queueCount);
  EXPECT_EQ(image.memoryOffset, 0u);
  EXPECT_NE(image.workSemaphore, VK_NULL_HANDLE);
}

// Without the extension the validation layer reports every object name a
// renderer library sets.
TEST_F(SharedDeviceTest, InstanceHasDebugUtilsWhereTheLoaderOffersIt) {
  LunvarisTexture target(4, 4);
  const LunvarisVulkanImage& image = imageOf(target);
  std::uint32_t count = 0;
  ASSERT_EQ(vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr), VK_SUCCESS);
  std::vector<VkExtensionProperties> offered(count);
  ASSERT_EQ(vkEnumerateInstanceExtensionProperties(nullptr, &count, offered.data()), VK_SUCCESS);
  const bool debugUtilsOffered =
      std::any_of(offered.begin(), offered.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0;
      });
  const std::vector<std::string> enabled(
      image.enabledInstanceExtensions, image.enabledInstanceExtensions + image.enabledInstanceExtensionCount);
  EXPECT_EQ(contains(enabled, VK_EXT_DEBUG_UTILS_EXTENSION_NAME), debugUtilsOffered);
  if (!debugUtilsOffered) return;
  const VkDebugUtilsObjectNameInfoEXT name{.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT,
                                           .objectType = VK_OBJECT_TYPE_IMAGE,
                                           .objectHandle = reinterpret_cast<std::uint64_t>(image.image),
                                           .pObjectName = "a target"};
  EXPECT_EQ(vkSetDebugUtilsObjectNameEXT(image.device, &name), VK_SUCCESS);
}

// A renderer library keeps pools and pipelines across targets: the device,
// its queue and its lock stay when every target and device object has ended.
TEST_F(SharedDeviceTest, WhatARendererMadeOnTheDeviceOutlivesEveryTarget) {
  LunvarisVulkanImage first{};
  std::unique_ptr<rendering::Commands> renderer;
  {
    LunvarisTexture target(3, 3);
    first = imageOf(target);
    renderer = std::make_unique<rendering::Commands>(rendering::Queue::ofTheLibrary(first));
  }
  ASSERT_EQ(liveObjectCount(), 0);
  LunvarisTexture next(5, 2);
  const LunvarisVulkanImage& image = imageOf(next);
  EXPECT_EQ(image.device, first.device);
  EXPECT_EQ(image.queue, first.queue);
  EXPECT_EQ(image.queueLock, first.queueLock);
  image.lockQueue(image.queueLock);
  EXPECT_EQ(renderer->submitClear(image, {1, 2, 3, 255}), VK_SUCCESS) << renderer->error();
  image.unlockQueue(image.queueLock);
  expectEveryPixel(next, {3, 2, 1, 255});
}

// Every library call works from under the lock, renderer work submitted
// under the same hold included.
TEST_F(SharedDeviceTest, LibraryCallsFromTheThreadThatHoldsTheQueueLockWork) {
  LunvarisTexture drawn(6, 4);
  const LunvarisVulkanImage& image = imageOf(drawn);
  rendering::Commands renderer(rendering::Queue::ofTheLibrary(image));
  withinAMinute([&] {
    image.lockQueue(image.queueLock);
    EXPECT_EQ(renderer.submitClear(image, {9, 8, 7, 255}), VK_SUCCESS) << renderer.error();
    expectEveryPixel(drawn, {7, 8, 9, 255});
    {
      LunvarisTexture made(7, 3);
      made.fillColor();
      expectEveryPixel(made, {0, 0, 255, 255});  // opaque blue, as RGBA
      const std::uint8_t texel[4] = {1, 2, 3, 4};
      made.metalTexture()->replaceRegion(MTLRegionMake2D(0, 0, 1, 1), 0, texel, 4);
      withLockedBuffer(made.pixelBuffer(),
                       [&](std::uint8_t* base, std::size_t) { EXPECT_EQ(std::memcmp(base, texel, 4), 0); });
      made.destroyTexture();
    }
    image.unlockQueue(image.queueLock);
  });
}

// Frames in flight: the work on target B waits for a gate that only the host
// opens; target A's read-back returns meanwhile, since it waits for the work
// marked on A alone. A wait for the whole queue would never return.
TEST_F(SharedDeviceTest, ReadBackWaitsOnlyForTheWorkMarkedOnItsOwnImage) {
  LunvarisTexture a(16, 8);
  LunvarisTexture b(16, 8);
  const LunvarisVulkanImage& imageA = imageOf(a);
  const LunvarisVulkanImage& imageB = imageOf(b);
  ASSERT_NE(imageA.workSemaphore, imageB.workSemaphore);
  rendering::Commands renderer(rendering::Queue::ofTheLibrary(imageA));
  const VkSemaphoreTypeCreateInfo timeline{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
                                           .semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE};
  const VkSemaphoreCreateInfo gateInfo{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, .pNext = &timeline};
  VkSemaphore gate = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSemaphore(imageA.device, &gateInfo, nullptr, &gate), VK_SUCCESS);

  imageA.lockQueue(imageA.queueLock);
  const std::uint64_t valueA = imageA.takeWorkValue(imageA.work);
  const VkTimelineSemaphoreSubmitInfo signalA{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                              .signalSemaphoreValueCount = 1,
                                              .pSignalSemaphoreValues = &valueA};
  EXPECT_EQ(renderer.submitClear(
                imageA, {10, 20, 30, 255},
                {.pNext = &signalA, .signalSemaphoreCount = 1, .pSignalSemaphores = &imageA.workSemaphore}),
            VK_SUCCESS);
  // In copy mode the library queues A's copy for the CPU as the renderer lets
  // go of the queue, after what it submitted under that hold: B's work comes
  // under the next one, as a frame's next frame does.
  if (rendering::inCopyMode(imageA)) {
    imageA.unlockQueue(imageA.queueLock);
    imageA.lockQueue(imageA.queueLock);
  }
  const std::uint64_t valueB = imageB.takeWorkValue(imageB.work);
  const std::uint64_t opened = 1;
  const VkPipelineStageFlags atTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
  const VkTimelineSemaphoreSubmitInfo gatedB{.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
                                             .waitSemaphoreValueCount = 1,
                                             .pWaitSemaphoreValues = &opened,
                                             .signalSemaphoreValueCount = 1,
                                             .pSignalSemaphoreValues = &valueB};
  EXPECT_EQ(renderer.submitClear(imageB, {40, 50, 60, 255},
                                 {.pNext = &gatedB,
                                  .waitSemaphoreCount = 1,
                                  .pWaitSemaphores = &gate,
                                  .pWaitDstStageMask = &atTransfer,
                                  .signalSemaphoreCount = 1,
                                  .pSignalSemaphores = &imageB.workSemaphore}),
            VK_SUCCESS);
  imageA.unlockQueue(imageA.queueLock);

  withinAMinute([&] { expectEveryPixel(a, {30, 20, 10, 255}); });
  const VkSemaphoreSignalInfo open{
      .sType = VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, .semaphore = gate, .value = 1};
  ASSERT_EQ(vkSignalSemaphore(imageA.device, &open), VK_SUCCESS);
  withinAMinute([&] { expectEveryPixel(b, {60, 50, 40, 255}); });
  vkDestroySemaphore(imageA.device, gate, nullptr);
}

// Two textures made from one pixel buffer hold the same pixels: what a
// renderer draws into either, the CPU reads through both, and the other
// holds it too. (In copy mode their images share memory of the device's own.)
TEST_F(SharedDeviceTest, TexturesOfOnePixelBufferHoldWhatARendererDrewIntoEither) {
  LunvarisTexture target(16, 8);
  const auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  CFRef<CVMetalTextureCache> cache;
  ASSERT_EQ(
      CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device.get(), nullptr, cache.outReference()),
      kCVReturnSuccess);
  CFRef<CVMetalTexture> other;
  ASSERT_EQ(CVMetalTextureCacheCreateTextureFromImage(kCFAllocatorDefault, cache.get(), target.pixelBuffer(),
                                                      nullptr, MTLPixelFormatBGRA8Unorm, 16, 8, 0,
                                                      other.outReference()),
            kCVReturnSuccess);
  MTLTexture* otherTexture = CVMetalTextureGetTexture(other.get());
  const LunvarisVulkanImage* otherImage = MTLTextureGetVulkanImage(otherTexture);
  ASSERT_NE(otherImage, nullptr);
  rendering::loadEntryPoints(*otherImage);
  rendering::Commands renderer(rendering::Queue::ofTheLibrary(*otherImage));
  const auto clear = [&](const LunvarisVulkanImage& image, const std::uint8_t(&bgra)[4]) {
    image.lockQueue(image.queueLock);
    EXPECT_EQ(renderer.submitClear(image, bgra), VK_SUCCESS) << renderer.error();
    image.unlockQueue(image.queueLock);
  };
  const auto expectEveryTexel = [](MTLTexture* texture, const std::uint8_t(&bgra)[4]) {
    std::vector<std::uint8_t> texels(16 * 8 * 4);
    texture->getBytes(texels.data(), 16 * 4, MTLRegionMake2D(0, 0, 16, 8), 0);
    for (std::size_t i = 0; i < texels.size(); i += 4)
      ASSERT_EQ(std::memcmp(&texels[i], bgra, 4), 0) << "texel " << i / 4;
  };

  clear(*otherImage, {10, 20, 30, 255});
  expectEveryPixel(target, {30, 20, 10, 255});
  expectEveryTexel(otherTexture, {10, 20, 30, 255});
  clear(imageOf(target), {40, 50, 60, 255});
  expectEveryTexel(otherTexture, {40, 50, 60, 255});
  expectEveryPixel(target, {60, 50, 40, 255});
}

// Pixels that differ row by row come back where they were, after what the CPU
// wrote reached the image and a renderer's hold had the image copied back (in
// copy mode), whether the read takes the last row alone or the whole.
TEST_F(SharedDeviceTest, RowsComeBackWhereTheyWereAfterARendererHeldTheQueue) {
  constexpr std::size_t kWidth = 1000;
  constexpr std::size_t kHeight = 1100;
  LunvarisTexture target(kWidth, kHeight);
  MTLTexture* texture = target.metalTexture();
  const LunvarisVulkanImage& image = imageOf(target);
  const auto texelOf = [](std::size_t x, std::size_t y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(y >> 8),
                                       static_cast<std::uint8_t>(x), 0xFF};
  };
  std::vector<std::uint8_t> written(kWidth * kHeight * 4);
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < kWidth; ++x)
      std::memcpy(&written[(y * kWidth + x) * 4], texelOf(x, y).data(), 4);
  }
  texture->replaceRegion(MTLRegionMake2D(0, 0, kWidth, kHeight), 0, written.data(), kWidth * 4);
  for (int hold = 0; hold < 2; ++hold) {
    image.lockQueue(image.queueLock);
    image.unlockQueue(image.queueLock);
  }
  std::vector<std::uint8_t> bottom(kWidth * 4);
  texture->getBytes(bottom.data(), kWidth * 4, MTLRegionMake2D(0, kHeight - 1, kWidth, 1), 0);
  EXPECT_EQ(std::memcmp(bottom.data(), &written[(kHeight - 1) * kWidth * 4], kWidth * 4), 0)
      << "the last row";
  const CFRef<const CFData> rgba = target.getTextureBytes();
  ASSERT_EQ(static_cast<std::size_t>(CFDataGetLength(rgba.get())), written.size());
  for (std::size_t y = 0; y < kHeight; ++y) {
    for (std::size_t x = 0; x < kWidth; ++x) {
      const std::array<std::uint8_t, 4> bgra = texelOf(x, y);
      const std::uint8_t expected[4] = {bgra[2], bgra[1], bgra[0], bgra[3]};
      ASSERT_EQ(std::memcmp(CFDataGetBytePtr(rgba.get()) + (y * kWidth + x) * 4, expected, 4), 0)
          << "pixel (" << x << ", " << y << ")";
    }
  }
}

// Layout moves still to make are submitted in batches of a bounded size, a
// few in flight at once, however many targets wait for theirs.
TEST_F(SharedDeviceTest, ThousandsOfUntouchedTexturesAreMovedAndReadBackCorrectly) {
  constexpr int kTextures = 3000;
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  ASSERT_TRUE(device);
  std::vector<CFRef<MTLTexture>> textures;
  for (int i = 0; i < kTextures; ++i) {
    textures.push_back(
        CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({MTLPixelFormatBGRA8Unorm, 16, 16})));
    ASSERT_TRUE(textures.back()) << "texture " << i;
  }
  // Every other one goes before its move: the rest keep their places.
  for (int i = 0; i < kTextures; i += 2) textures[i] = nullptr;
  for (int i = 1; i < kTextures; i += 2) {
    const std::uint8_t written[4] = {static_cast<std::uint8_t>(i), 1, 2, 3};
    textures[i]->replaceRegion(MTLRegionMake2D(15, 15, 1, 1), 0, written, 4);
    std::uint8_t read[4] = {};
    textures[i]->getBytes(read, 4, MTLRegionMake2D(15, 15, 1, 1), 0);
    ASSERT_EQ(std::memcmp(read, written, 4), 0) << "texture " << i;
  }
}

}  // namespace
}  // namespace lunvaris::testing
