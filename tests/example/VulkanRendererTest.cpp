// The example's Vulkan renderer, on either set-up, proved pixel by pixel: what
// it draws reads back exactly as the scene covers the target, it writes none
// of the rows' padding, and it sees what the CPU writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/TriangleScene.h"
#include "examples/VulkanRenderer.h"
#include "examples/VulkanRendering.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using Device = VulkanRenderer::Device;

constexpr std::uint8_t kPaddingByte = 0xEE;

std::size_t widthOf(const LunvarisTexture& target) { return CVPixelBufferGetWidth(target.pixelBuffer()); }
std::size_t heightOf(const LunvarisTexture& target) { return CVPixelBufferGetHeight(target.pixelBuffer()); }

// Another scene than the example's, so that a renderer that kept the first
// one shows: a triangle pointing down, other colours.
constexpr TriangleScene kOtherScene{
    {{-0.9f, -0.7f}, {0.6f, -0.9f}, {0.1f, 0.95f}},
    {0.0f, 0.0f},
    {10.0f / 255.0f, 20.0f / 255.0f, 230.0f / 255.0f, 1.0f},
    {250.0f / 255.0f, 240.0f / 255.0f, 5.0f / 255.0f, 1.0f},
};

struct Case {
  Device device;
  std::int64_t width;
  std::int64_t height;
  friend void PrintTo(const Case& c, std::ostream* out) {
    *out << (c.device == Device::Shared ? "shared " : "own ") << c.width << "x" << c.height;
  }
};

class VulkanRendererTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }

  // A renderer for `target`; null after a failure that names the reason.
  static std::unique_ptr<VulkanRenderer> rendererFor(const LunvarisTexture& target, Device device) {
    std::string error;
    auto renderer = VulkanRenderer::make(target.metalTextureAddress(), device, error);
    EXPECT_NE(renderer, nullptr) << error;
    return renderer;
  }

  // In copy mode a device of the renderer's own has no host memory to import:
  // the renderer says so and does not start. False in linear mode.
  static bool refusedInCopyMode(const LunvarisTexture& target) {
    const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
    if (image == nullptr || !rendering::inCopyMode(*image)) return false;
    std::string error;
    EXPECT_EQ(VulkanRenderer::make(target.metalTextureAddress(), Device::OwnDevice, error), nullptr);
    EXPECT_NE(error.find("copy mode"), std::string::npos) << error;
    return true;
  }

  // Every row's padding, which no renderer may write.
  static void markPadding(const LunvarisTexture& target) {
    const std::size_t rowBytes = widthOf(target) * 4;
    withLockedBuffer(target.pixelBuffer(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
      for (std::size_t y = 0; y < heightOf(target); ++y) {
        std::memset(base + y * bytesPerRow + rowBytes, kPaddingByte, bytesPerRow - rowBytes);
      }
    });
  }

  static void expectPaddingUntouched(const LunvarisTexture& target) {
    const std::size_t rowBytes = widthOf(target) * 4;
    withLockedBuffer(target.pixelBuffer(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
      for (std::size_t y = 0; y < heightOf(target); ++y) {
        for (std::size_t x = rowBytes; x < bytesPerRow; ++x) {
          ASSERT_EQ(base[y * bytesPerRow + x], kPaddingByte) << "row " << y << ", byte " << x;
        }
      }
    });
  }

  // The read-back against the scene: pixels clearly inside the triangle carry
  // its colour, pixels clearly outside the clear colour, and pixels on an edge
  // one of the two.
  static void expectScene(LunvarisTexture& target, const TriangleScene& scene) {
    const std::size_t width = widthOf(target);
    const std::size_t height = heightOf(target);
    const CFRef<const CFData> rgba = target.getTextureBytes();
    ASSERT_EQ(static_cast<std::size_t>(CFDataGetLength(rgba.get())), width * height * 4);
    const auto triangle = TriangleScene::bytes(scene.colour);
    const auto clear = TriangleScene::bytes(scene.clear);
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        const UInt8* pixel = CFDataGetBytePtr(rgba.get()) + (y * width + x) * 4;
        const bool isTriangle = std::memcmp(pixel, triangle.data(), 4) == 0;
        const bool isClear = std::memcmp(pixel, clear.data(), 4) == 0;
        switch (scene.coverage(x, y, width, height)) {
          case TriangleScene::Coverage::Inside:
            ASSERT_TRUE(isTriangle) << "pixel (" << x << ", " << y << ") inside the triangle";
            break;
          case TriangleScene::Coverage::Outside:
            ASSERT_TRUE(isClear) << "pixel (" << x << ", " << y << ") outside the triangle";
            break;
          case TriangleScene::Coverage::OnAnEdge:
            ASSERT_TRUE(isTriangle || isClear) << "pixel (" << x << ", " << y << ") on an edge";
            break;
        }
      }
    }
  }

  // The device's own view after a fill: opaque blue, B G R A = FF 00 00 FF.
  static void expectDeviceSeesTheFill(VulkanRenderer& renderer, const LunvarisTexture& target) {
    std::vector<std::uint8_t> texels;
    std::string error;
    ASSERT_TRUE(renderer.copy(texels, error)) << error;
    ASSERT_EQ(texels.size(), widthOf(target) * heightOf(target) * 4);
    for (std::size_t i = 0; i < texels.size(); i += 4) {
      ASSERT_EQ(std::memcmp(&texels[i], "\xFF\x00\x00\xFF", 4), 0) << "texel " << i / 4;
    }
  }
};

class VulkanRendererOnEachSetUp : public VulkanRendererTest, public ::testing::WithParamInterface<Case> {};

// Draw, fill, draw again: each side sees the other's latest writes.
TEST_P(VulkanRendererOnEachSetUp, DrawsExactlyWritesNoPaddingAndSeesTheFill) {
  const auto [device, width, height] = GetParam();
  LunvarisTexture target(width, height);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  if (device == Device::OwnDevice && refusedInCopyMode(target)) return;
  const auto renderer = rendererFor(target, device);
  ASSERT_NE(renderer, nullptr);
  markPadding(target);
  std::string error;

  ASSERT_TRUE(renderer->draw(kTriangleScene, error)) << error;
  expectScene(target, kTriangleScene);
  expectPaddingUntouched(target);

  target.fillColor();
  expectDeviceSeesTheFill(*renderer, target);
  expectPaddingUntouched(target);

  ASSERT_TRUE(renderer->draw(kOtherScene, error)) << error;
  expectScene(target, kOtherScene);
  expectPaddingUntouched(target);
}

// Padded rows and heights that are no multiple of four, rows with no padding,
// a single pixel, and single rows and columns, on both set-ups.
INSTANTIATE_TEST_SUITE_P(Sizes, VulkanRendererOnEachSetUp,
                         ::testing::Values(Case{Device::Shared, 97, 61}, Case{Device::OwnDevice, 97, 61},
                                           Case{Device::Shared, 16, 16}, Case{Device::OwnDevice, 16, 16},
                                           Case{Device::Shared, 1, 1}, Case{Device::OwnDevice, 1, 1},
                                           Case{Device::Shared, 333, 1}, Case{Device::OwnDevice, 1, 257}));

// As the example runs them: one renderer after the other in one program, on
// the library's device and then on one of its own, each reloading volk.
TEST_F(VulkanRendererTest, SetUpsOneAfterTheOtherEachDrawTheirOwnScene) {
  LunvarisTexture target(40, 30);
  std::string error;
  {
    const auto shared = rendererFor(target, Device::Shared);
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(shared->draw(kTriangleScene, error)) << error;
  }
  expectScene(target, kTriangleScene);
  if (refusedInCopyMode(target)) return;
  const auto own = rendererFor(target, Device::OwnDevice);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own->deviceName().find("of the renderer's own"), std::string::npos) << own->deviceName();
  ASSERT_TRUE(own->draw(kOtherScene, error)) << error;
  expectScene(target, kOtherScene);
}

// A texture of the software device has no image: the renderer says so and
// does not start.
TEST_F(VulkanRendererTest, RefusesATextureWithoutAVulkanImage) {
  forceDeviceKindForTesting(DeviceKind::Software);
  LunvarisTexture target(8, 8);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  for (const Device device : {Device::Shared, Device::OwnDevice}) {
    std::string error;
    EXPECT_EQ(VulkanRenderer::make(target.metalTextureAddress(), device, error), nullptr);
    EXPECT_NE(error.find("no Vulkan image"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace lunvaris::testing
