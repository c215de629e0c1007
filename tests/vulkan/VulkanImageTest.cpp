// The Vulkan image behind a texture, as a renderer sees it through the handle:
// checked with the device's own calls, on the device the platform chose.

#include <gtest/gtest.h>
#include <unistd.h>
#include <volk.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/VulkanRendering.h"
#include "tests/support/ObjectsOfEveryKind.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/PlatformInfoLines.h"
#include "tests/support/VulkanImageOf.h"
#include "tests/support/VulkanModeUnderTest.h"
#include "tests/vulkan/HandleFromC.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lunvaris::testing {
namespace {

class VulkanImageTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }
};

struct Size {
  std::int64_t width;
  std::int64_t height;
  friend void PrintTo(const Size& size, std::ostream* out) { *out << size.width << "x" << size.height; }
};

class VulkanImageOfSize : public VulkanImageTest, public ::testing::WithParamInterface<Size> {};

// Heights that are no multiple of four and widths with padded rows ask the
// device for more than the rows themselves. In linear mode the image is the
// pixel buffer's memory; in copy mode an optimal image of memory of its own,
// with no host memory for a renderer's own device to import.
TEST_P(VulkanImageOfSize, IsAnImageOfThePixelBufferThatTheDeviceAccepts) {
  const auto [width, height] = GetParam();
  LunvarisTexture target(width, height);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  const LunvarisVulkanImage& image = imageOf(target);
  ASSERT_EQ(image.version, LUNVARIS_VULKAN_IMAGE_VERSION);
  EXPECT_EQ(MTLTextureGetVulkanImage(target.metalTexture()), &image) << "the handle stays where it is";
  EXPECT_EQ(MTLTextureGetVulkanImage(reinterpret_cast<MTLTexture*>(target.metalTextureAddress())), &image);

  EXPECT_EQ(image.format, VK_FORMAT_B8G8R8A8_UNORM);
  const bool copyMode = rendering::inCopyMode(image);
  EXPECT_EQ(image.tiling, copyMode ? VK_IMAGE_TILING_OPTIMAL : VK_IMAGE_TILING_LINEAR);
  EXPECT_EQ(image.layout, VK_IMAGE_LAYOUT_GENERAL);
  EXPECT_EQ(image.extent.width, static_cast<std::uint32_t>(width));
  EXPECT_EQ(image.extent.height, static_cast<std::uint32_t>(height));
  EXPECT_EQ(image.extent.depth, 1u);
  constexpr VkImageUsageFlags kRendererUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                               VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  EXPECT_EQ(image.usage & kRendererUsage, kRendererUsage);
  EXPECT_NE(image.queue, VK_NULL_HANDLE);
  EXPECT_NE(image.imageView, VK_NULL_HANDLE);
  EXPECT_NE(image.memory, VK_NULL_HANDLE);
  // Rows at the buffer's stride: the image's own, or those its copies take.
  EXPECT_EQ(image.rowPitch, CVPixelBufferGetBytesPerRow(target.pixelBuffer()));
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(image.device, image.image, &requirements);
  if (copyMode) {
    EXPECT_EQ(image.hostPointer, nullptr);
    EXPECT_EQ(image.allocationSize, 0u);
    EXPECT_EQ(image.handleType, 0);
    EXPECT_GT(requirements.size, 0u);
    LunvarisExportedMemory exported{.version = LUNVARIS_EXPORTED_MEMORY_VERSION, .fd = -1};
    EXPECT_EQ(MTLTextureExportMemory(target.metalTexture(), &exported), 0) << "no memory to export";
    EXPECT_EQ(exported.fd, -1);
    return;
  }

  // The image is the pixel buffer's memory.
  EXPECT_EQ(image.handleType, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT);
  withLockedBuffer(target.pixelBuffer(), [&](std::uint8_t* base, std::size_t) {
    EXPECT_EQ(image.hostPointer, static_cast<void*>(base));
  });
  EXPECT_EQ(image.allocationSize % static_cast<VkDeviceSize>(sysconf(_SC_PAGESIZE)), 0u);

  // What the device itself says of the image.
  VkSubresourceLayout layout{};
  const VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
  vkGetImageSubresourceLayout(image.device, image.image, &level0, &layout);
  EXPECT_EQ(layout.offset, 0u);
  EXPECT_EQ(layout.rowPitch, image.rowPitch);
  EXPECT_LE(requirements.size, image.allocationSize);
}

// The mode a run forces is the mode of every texture; where none is forced
// (lavapipe renders into linear images of the CPU's memory, so it takes the
// linear mode) a texture is in one of the two, with a host pointer only in
// linear mode.
TEST_F(VulkanImageTest, TexturesAreInTheModeTheRunForces) {
  LunvarisTexture target(16, 8);
  const LunvarisVulkanImage& image = imageOf(target);
  if (const auto forced = vulkanModeUnderTest()) {
    EXPECT_EQ(rendering::inCopyMode(image), *forced == VulkanTextureMode::Copy);
  }
  EXPECT_EQ(image.hostPointer == nullptr, rendering::inCopyMode(image));
  EXPECT_TRUE(image.tiling == VK_IMAGE_TILING_OPTIMAL || image.tiling == VK_IMAGE_TILING_LINEAR);
}

// A list of names as the description gives it.
std::string joined(std::uint32_t count, const char* const* names) {
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + std::string(names[i]);
  return count == 0 ? "none" : text;
}

// The description names the device the handle gives, the mode its textures
// are in and why, what the instance and the device were made with, and the
// allocations the target holds, as the handle and the device itself say.
TEST_F(VulkanImageTest, PlatformInfoDescribesTheDeviceAsTheHandleShowsIt) {
  LunvarisTexture target(16, 8);
  const LunvarisVulkanImage& image = imageOf(target);
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(image.physicalDevice, &properties);
  const bool copyMode = rendering::inCopyMode(image);
  EXPECT_EQ(platformInfoLine("device"), "vulkan");
  EXPECT_EQ(
      platformInfoLine("vulkan device").value_or("").rfind(std::string(properties.deviceName) + ", ", 0), 0u);

  const std::string mode = platformInfoLine("texture mode").value_or("");
  if (vulkanModeUnderTest() == VulkanTextureMode::Copy) {
    EXPECT_EQ(mode, "copy: copy mode forced");
  } else {
    const std::string prefix = copyMode ? "copy: " : "linear: ";
    EXPECT_EQ(mode.rfind(prefix, 0), 0u) << mode;
    EXPECT_GT(mode.size(), prefix.size() + 10) << "it says why: " << mode;
  }
  LunvarisExportedMemory exported{.version = LUNVARIS_EXPORTED_MEMORY_VERSION, .fd = -1};
  const bool exportsMemory = MTLTextureExportMemory(target.metalTexture(), &exported) == 1;
  if (exportsMemory) close(exported.fd);
  const std::string memory = platformInfoLine("pixel buffer memory").value_or("");
  EXPECT_EQ(memory.rfind(copyMode        ? "the process's; the library copies it"
                         : exportsMemory ? "the device's own, which it exports"
                                         : "the process's, which the device imports",
                         0),
            0u)
      << memory;

  EXPECT_EQ(platformInfoLine("instance extensions"),
            joined(image.enabledInstanceExtensionCount, image.enabledInstanceExtensions));
  EXPECT_EQ(platformInfoLine("device extensions"),
            joined(image.enabledDeviceExtensionCount, image.enabledDeviceExtensions));
  EXPECT_NE(platformInfoLine("device features").value_or("").find("timelineSemaphore"), std::string::npos);
  // The pixel memory, and in copy mode the image's own too.
  EXPECT_EQ(platformInfoLine("device memory allocations"),
            std::to_string(copyMode ? 2 : 1) + " of " +
                std::to_string(properties.limits.maxMemoryAllocationCount) + " (maxMemoryAllocationCount)");
}

// The hook's mode holds for each device chosen afresh, and cleared it leaves
// the choice to the device again (the benchmarks force a mode for a row and
// then clear it). Where the device takes only one mode, there is nothing to
// switch between.
TEST_F(VulkanImageTest, AClearedModeLeavesTheChoiceToTheDeviceAgain) {
  const auto tilingOfANewDevice = [](std::optional<VulkanTextureMode> mode) -> std::optional<VkImageTiling> {
    forceVulkanTextureModeForTesting(mode);
    EXPECT_TRUE(endVulkanDeviceForTesting());
    LunvarisTexture target(16, 8);
    const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
    if (image == nullptr) return std::nullopt;
    return image->tiling;
  };
  const auto chosen = tilingOfANewDevice(std::nullopt);
  const auto linear = tilingOfANewDevice(VulkanTextureMode::Linear);
  const auto copied = tilingOfANewDevice(VulkanTextureMode::Copy);
  const auto chosenAgain = tilingOfANewDevice(std::nullopt);
  // The run's own mode again, for the tests after this one.
  forceVulkanTextureModeForTesting(vulkanModeUnderTest());
  EXPECT_TRUE(endVulkanDeviceForTesting());
  ASSERT_TRUE(chosen.has_value());
  if (!linear || !copied) GTEST_SKIP() << "this device takes one of the two modes only";
  EXPECT_EQ(*linear, VK_IMAGE_TILING_LINEAR);
  EXPECT_EQ(*copied, VK_IMAGE_TILING_OPTIMAL);
  EXPECT_EQ(chosenAgain, chosen);
}

INSTANTIATE_TEST_SUITE_P(Sizes, VulkanImageOfSize,
                         ::testing::Values(Size{1, 1}, Size{3, 5}, Size{852, 7}, Size{1000, 3}, Size{4097, 2},
                                           Size{16384, 1}, Size{1, 16384}));

// Whatever address a host hands in, only a live texture of the Vulkan device
// has an image: not an object of another kind, a host's own texture, memory
// that is no object, or the address of a texture that has ended.
TEST_F(VulkanImageTest, OnlyALiveTextureOfTheDeviceHasAnImage) {
  const ObjectsOfEveryKind objects;
  for (const KindedObject& object : objects.all()) {
    const bool vulkanTexture = object.kind == Kind::Texture;
    EXPECT_EQ(MTLTextureGetVulkanImage(typeErased<const MTLTexture>(object.address)) != nullptr,
              vulkanTexture)
        << object.name;
  }
  EXPECT_TRUE(objects.foreignMemoryUntouched());
  const auto hostTexture = CFRef<MTLTexture>::adopt(new HostTexture);
  EXPECT_EQ(MTLTextureGetVulkanImage(hostTexture.get()), nullptr);
  std::int64_t ended = LunvarisTexture::kNoAddress;
  {
    const LunvarisTexture target(3, 3);
    ended = target.metalTextureAddress();
    ASSERT_NE(MTLTextureGetVulkanImage(reinterpret_cast<const MTLTexture*>(ended)), nullptr);
  }
  EXPECT_EQ(MTLTextureGetVulkanImage(reinterpret_cast<const MTLTexture*>(ended)), nullptr);
}

TEST_F(VulkanImageTest, HandleReadsTheSameFromC) {
  LunvarisTexture target(17, 3);
  EXPECT_EQ(rowPitchSeenFromC(target.metalTexture()), CVPixelBufferGetBytesPerRow(target.pixelBuffer()));
  EXPECT_EQ(rowPitchSeenFromC(nullptr), 0u);
}

// The texture keeps its image, memory and device for as long as it lives,
// whatever let go before it.
TEST_F(VulkanImageTest, TextureOutlivesItsTargetAndItsDevice) {
  CFRef<MTLTexture> texture;
  LunvarisVulkanImage before{};
  {
    LunvarisTexture target(5, 4);
    target.fillColor();
    texture = CFRef<MTLTexture>::retain(target.metalTexture());
    before = imageOf(target);
  }
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(texture.get());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::memcmp(image, &before, sizeof before), 0) << "the handle changed";
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(image->physicalDevice, &properties);
  EXPECT_GT(properties.limits.maxImageDimension2D, 0u) << "the instance is still there";
  std::uint8_t texel[4] = {};
  texture->getBytes(texel, 4, MTLRegionMake2D(4, 3, 1, 1), 0);
  EXPECT_EQ(std::memcmp(texel, "\xFF\x00\x00\xFF", 4), 0) << "the memory is still there";
}

// Memory smaller than what the device asks of the image (rows only, not whole
// pages and groups of four rows) is never handed to the device.
TEST_F(VulkanImageTest, PixelBufferWithLessMemoryThanTheImageNeedsIsRefused) {
  setExactSurfaceMemoryForTesting(true);
  std::unique_ptr<LunvarisTexture> target;
  EXPECT_EQ(capturedStdout([&] { target = std::make_unique<LunvarisTexture>(852, 7); }),
            "Error creating texture from image\n");
  EXPECT_EQ(target->metalTextureAddress(), LunvarisTexture::kNoAddress);
  EXPECT_NE(target->pixelBuffer(), nullptr);
  EXPECT_EQ(target->cvMetalTexture(), nullptr);
}

TEST_F(VulkanImageTest, DeviceLimitIsRefusedByThePlatform) {
  LunvarisTexture probe(1, 1);
  // Apart: a call reads its entry point before its arguments, so volk is loaded first.
  const LunvarisVulkanImage& image = imageOf(probe);
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(image.physicalDevice, &properties);
  const std::int64_t limit = properties.limits.maxImageDimension2D;
  std::unique_ptr<LunvarisTexture> largest;
  EXPECT_EQ(capturedStdout([&] { largest = std::make_unique<LunvarisTexture>(limit, 1); }), "");
  EXPECT_NE(largest->metalTextureAddress(), LunvarisTexture::kNoAddress);
  largest.reset();
  std::unique_ptr<LunvarisTexture> above;
  EXPECT_EQ(capturedStdout([&] { above = std::make_unique<LunvarisTexture>(1, limit + 1); }),
            "Error creating texture from image\n");
  EXPECT_EQ(above->metalTextureAddress(), LunvarisTexture::kNoAddress);
}

// A renderer's clear through the shared queue, submitted without waiting: the
// read-back waits for it and sees it, and the rows' padding stays as it was.
TEST_F(VulkanImageTest, ReadBackSeesWhatARendererSubmittedToTheSharedQueue) {
  constexpr std::int64_t kWidth = 37;
  constexpr std::int64_t kHeight = 6;
  LunvarisTexture target(kWidth, kHeight);
  const LunvarisVulkanImage& image = imageOf(target);
  ASSERT_NE(image.image, VK_NULL_HANDLE);
  withLockedBuffer(target.pixelBuffer(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
    for (std::int64_t y = 0; y < kHeight; ++y)
      std::memset(base + y * bytesPerRow + kWidth * 4, 0xEE, bytesPerRow - kWidth * 4);
  });

  // A clear to the bytes 01 02 03 FF, with no barrier to the host of its own.
  rendering::Commands renderer(rendering::Queue::ofTheLibrary(image));
  const VkCommandBuffer clear = renderer.record([&](VkCommandBuffer commands) {
    rendering::recordClear(commands, image.image, image.layout, rendering::colourOf({1, 2, 3, 255}));
  });
  ASSERT_NE(clear, VK_NULL_HANDLE) << renderer.error();
  image.lockQueue(image.queueLock);
  const VkResult submitted = renderer.submit(clear);
  image.unlockQueue(image.queueLock);
  ASSERT_EQ(submitted, VK_SUCCESS);

  const CFRef<const CFData> rgba = target.getTextureBytes();
  ASSERT_EQ(CFDataGetLength(rgba.get()), kWidth * kHeight * 4);
  for (std::int64_t i = 0; i < kWidth * kHeight; ++i) {
    ASSERT_EQ(std::memcmp(CFDataGetBytePtr(rgba.get()) + i * 4, "\x03\x02\x01\xFF", 4), 0) << "pixel " << i;
  }
  withLockedBuffer(target.pixelBuffer(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
    for (std::int64_t y = 0; y < kHeight; ++y) {
      for (std::size_t x = kWidth * 4; x < bytesPerRow; ++x)
        ASSERT_EQ(base[y * bytesPerRow + x], 0xEE) << y << "," << x;
    }
  });
}

// Every image, view and imported memory is let go: the validation layer checks
// that nothing is left when the device goes with the last target.
TEST_F(VulkanImageTest, ManyTargetsInARowLeaveNoVulkanObjectBehind) {
  for (int round = 0; round < 200; ++round) {
    const std::int64_t width = 1 + round % 37 * 29;
    const std::int64_t height = 1 + round % 11;
    LunvarisTexture target(width, height);
    ASSERT_NE(MTLTextureGetVulkanImage(target.metalTexture()), nullptr) << "round " << round;
    target.fillColor();
    ASSERT_EQ(CFDataGetLength(target.getTextureBytes().get()), width * height * 4) << "round " << round;
    if (round % 2 == 0) target.destroyTexture();
  }
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  for (const MTLPixelFormat format : {MTLPixelFormatR8Unorm, MTLPixelFormatRGBA8Unorm,
                                      MTLPixelFormatBGRA8Unorm, MTLPixelFormatRGBA16Float}) {
    auto texture = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({format, 5, 3}));
    ASSERT_TRUE(texture) << "format " << format;
    EXPECT_NE(MTLTextureGetVulkanImage(texture.get()), nullptr) << "format " << format;
  }
}

}  // namespace
}  // namespace lunvaris::testing
