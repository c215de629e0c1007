// mpv's software API renders a lossless clip straight into the texture's
// pixels, locked from its address alone: at the clip's size every byte of
// every frame is the clip's; at other sizes (scaled, with bars) what mpv
// renders into memory of its own. A Vulkan renderer then reads the same pixels from the image, which
// in copy mode shows that what mpv wrote under the lock reached the image.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/MpvPlayer.h"
#include "examples/TestClip.h"
#include "tests/mpv/ClipFile.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/VulkanRendererReads.h"

namespace lunvaris::testing {
namespace {

// Rows of 388 bytes, padded to 448.
constexpr int kClipWidth = 97;
constexpr int kClipHeight = 61;
constexpr int kClipFrames = 4;

struct Size {
  int width;
  int height;
  friend void PrintTo(const Size& size, std::ostream* out) { *out << size.width << "x" << size.height; }
};

// The software API straight into the texture's pixels, from the published address alone.
bool renderIntoTarget(MpvPlayer& player, const LunvarisTexture& target) {
  return player.render(reinterpret_cast<const MTLTexture*>(target.metalTextureAddress()));
}

// Packed B, G, R, A rows of what the target shows: its read-back, reordered.
std::vector<std::uint8_t> readBackAsBgra(LunvarisTexture& target) {
  const CFRef<const CFData> rgba = target.getTextureBytes();
  if (!rgba) return {};
  std::vector<std::uint8_t> bgra(CFDataGetBytePtr(rgba.get()),
                                 CFDataGetBytePtr(rgba.get()) + CFDataGetLength(rgba.get()));
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

class MpvSoftwareApiTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(deviceKindUnderTest().value_or(DeviceKind::Vulkan)); }
};

TEST_F(MpvSoftwareApiTest, PlaysEveryFrameOfTheClipIntoThePixelBufferByteForByte) {
  const ClipFile clip(kClipWidth, kClipHeight, kClipFrames);
  ASSERT_TRUE(clip.written());
  LunvarisTexture target(kClipWidth, kClipHeight);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  std::string error;
  const auto player = MpvPlayer::make(clip.path(), MpvPlayer::Api::Software, error);
  ASSERT_NE(player, nullptr) << error;
  for (int frame = 0; frame < kClipFrames; ++frame) {
    if (frame > 0) player->step();
    ASSERT_TRUE(player->waitForFrame(error)) << "frame " << frame << ": " << error;
    ASSERT_TRUE(renderIntoTarget(*player, target)) << "frame " << frame;
    const std::vector<std::uint8_t> bgra = readBackAsBgra(target);
    ASSERT_EQ(bgra.size(), std::size_t{kClipWidth * kClipHeight * 4});
    std::size_t differing = 0;
    for (int y = 0; y < kClipHeight; ++y) {
      for (int x = 0; x < kClipWidth; ++x) {
        const auto rgba = TestClip::pixel(x, y, frame, kClipWidth, kClipHeight);
        const std::uint8_t* pixel = &bgra[(y * kClipWidth + x) * 4];
        differing += pixel[0] != rgba[2] || pixel[1] != rgba[1] || pixel[2] != rgba[0] || pixel[3] != rgba[3];
      }
    }
    EXPECT_EQ(differing, 0u) << "frame " << frame;
    expectAVulkanRendererReads(target, bgra);
  }
}

class MpvScalesTheClip : public MpvSoftwareApiTest, public ::testing::WithParamInterface<Size> {};

// mpv's scaler works in the target's rows as in its own: larger and smaller,
// with bars above and below or at the sides, one pixel, rows far apart.
TEST_P(MpvScalesTheClip, IntoThePixelBufferAsIntoMemoryOfItsOwn) {
  const auto [width, height] = GetParam();
  const ClipFile clip(kClipWidth, kClipHeight, 1);
  ASSERT_TRUE(clip.written());
  LunvarisTexture target(width, height);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(target.pixelBuffer());
  std::string error;
  const auto player = MpvPlayer::make(clip.path(), MpvPlayer::Api::Software, error);
  ASSERT_NE(player, nullptr) << error;
  ASSERT_TRUE(player->waitForFrame(error)) << error;
  ASSERT_TRUE(renderIntoTarget(*player, target));
  // Memory of mpv's own with the same rows, aligned as mpv likes it.
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> own(
      static_cast<std::uint8_t*>(std::aligned_alloc(64, bytesPerRow * height)), &std::free);
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(player->render(own.get(), bytesPerRow, width, height));

  const std::vector<std::uint8_t> bgra = readBackAsBgra(target);
  ASSERT_EQ(bgra.size(), std::size_t(width) * height * 4);
  std::size_t differing = 0;
  std::size_t opaque = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* pixel = &bgra[(y * width + x) * 4];
      differing += std::memcmp(pixel, own.get() + y * bytesPerRow + x * 4, 4) != 0;
      opaque += pixel[3] == 0xFF;
    }
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(opaque, 0u) << "mpv drew no picture";
  expectAVulkanRendererReads(target, bgra);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MpvScalesTheClip,
                         ::testing::Values(Size{160, 120}, Size{40, 64}, Size{1, 1}, Size{4097, 33}));

}  // namespace
}  // namespace lunvaris::testing
