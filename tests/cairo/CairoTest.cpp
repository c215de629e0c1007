// Cairo draws straight into the texture's pixels, locked from its address
// alone, as ARGB32 (B, G, R, A in memory, alpha premultiplied): every pixel
// is what Cairo draws into a surface of its own, shapes and text, antialiased
// edges and half-transparent parts included; the read-back keeps Cairo's
// premultiplied bytes; Cairo blends over what a renderer drew before the lock.
// A Vulkan renderer reads the same pixels from the image, which in copy mode
// shows that what Cairo wrote under the lock reached the image.

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/CairoScene.h"
#include "examples/CairoTexture.h"
#include "examples/TestPattern.h"
#include "examples/TriangleScene.h"
#include "examples/VulkanRenderer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/VulkanRendererReads.h"

namespace lunvaris::testing {
namespace {

// Cairo and fontconfig keep fonts and patterns for the life of the process;
// let go at its end, they leave nothing for the leak check to report.
class CairoCaches : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
[[maybe_unused]] ::testing::Environment* const cairoCaches =
    ::testing::AddGlobalTestEnvironment(new CairoCaches);

// Cairo's own image surface, ended with the object.
class OwnSurface {
 public:
  OwnSurface(int width, int height)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)) {}
  ~OwnSurface() { cairo_surface_destroy(surface_); }
  OwnSurface(const OwnSurface&) = delete;
  OwnSurface& operator=(const OwnSurface&) = delete;
  cairo_surface_t* get() const { return surface_; }
  // Pixel (x, y) as Cairo's ARGB32 bytes: B, G, R, A.
  std::uint8_t* pixel(int x, int y) const {
    return cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_) + x * 4;
  }

 private:
  cairo_surface_t* surface_;
};

// Runs `draw(cairo)` on `surface`, and has every pixel in memory after it.
template <typename Draw>
void drawOn(cairo_surface_t* surface, Draw draw) {
  cairo_t* cairo = cairo_create(surface);
  draw(cairo);
  EXPECT_EQ(cairo_status(cairo), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cairo);
  cairo_surface_flush(surface);
}

// Cairo draws into the texture's pixels from the published address alone.
template <typename Draw>
void drawIntoTarget(const LunvarisTexture& target, Draw draw) {
  const auto call = [](cairo_t* cairo, void* context) { (*static_cast<Draw*>(context))(cairo); };
  EXPECT_EQ(drawIntoTexture(reinterpret_cast<const MTLTexture*>(target.metalTextureAddress()), call, &draw),
            1);
}

// The read-back against Cairo's surface, every byte; and, where the texture
// has a Vulkan image, what a renderer on the shared device reads from it.
void expectTheTargetShows(LunvarisTexture& target, const OwnSurface& own, int width, int height) {
  const CFRef<const CFData> rgba = target.getTextureBytes();
  ASSERT_TRUE(rgba);
  ASSERT_EQ(CFDataGetLength(rgba.get()), width * height * 4);
  const UInt8* read = CFDataGetBytePtr(rgba.get());
  std::vector<std::uint8_t> bgra;
  std::size_t differing = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const UInt8* pixel = read + (y * width + x) * 4;
      const std::uint8_t* drawn = own.pixel(x, y);
      differing +=
          pixel[0] != drawn[2] || pixel[1] != drawn[1] || pixel[2] != drawn[0] || pixel[3] != drawn[3];
      bgra.insert(bgra.end(), drawn, drawn + 4);
    }
  }
  EXPECT_EQ(differing, 0u) << "pixels differ from Cairo's own surface";
  expectAVulkanRendererReads(target, bgra);
}

struct Size {
  int width;
  int height;
  friend void PrintTo(const Size& size, std::ostream* out) { *out << size.width << "x" << size.height; }
};

class CairoTest : public PlatformFixture {
 protected:
  void SetUp() override { runOn(deviceKindUnderTest().value_or(DeviceKind::Vulkan)); }
};

class CairoDrawsTheScene : public CairoTest, public ::testing::WithParamInterface<Size> {};

// The scene's opaque parts have their colours exactly, and every pixel is
// Cairo's: one pixel, rows padded, rows of exactly 64 bytes' multiple, wide rows.
TEST_P(CairoDrawsTheScene, IntoThePixelBufferAsIntoASurfaceOfItsOwn) {
  const auto [width, height] = GetParam();
  LunvarisTexture target(width, height);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  drawIntoTarget(target, [&](cairo_t* cairo) { CairoScene::draw(cairo, width, height); });
  OwnSurface own(width, height);
  drawOn(own.get(), [&](cairo_t* cairo) { CairoScene::draw(cairo, width, height); });
  expectTheTargetShows(target, own, width, height);

  const CFRef<const CFData> rgba = target.getTextureBytes();
  ASSERT_TRUE(rgba);
  std::size_t boxPixels = 0;
  for (const CairoScene::Box& box : CairoScene::kOpaqueBoxes) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const double px = (x + 0.5) / width;
        const double py = (y + 0.5) / height;
        if (px < box.left || px >= box.right || py < box.top || py >= box.bottom) continue;
        const UInt8* pixel = CFDataGetBytePtr(rgba.get()) + (y * width + x) * 4;
        EXPECT_EQ(std::memcmp(pixel, box.rgba.data(), 4), 0) << "pixel " << x << "," << y;
        ++boxPixels;
      }
    }
  }
  if (width >= 16 && height >= 32) {
    EXPECT_GT(boxPixels, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CairoDrawsTheScene,
                         ::testing::Values(Size{1, 1}, Size{97, 61}, Size{256, 256}, Size{4097, 33}));

// The library touches no alpha: a half-transparent orange on a new, clear
// target reads back as Cairo wrote it, premultiplied (80 40 00 80, where
// straight alpha would be FF 80 00 80).
TEST_F(CairoTest, ReadBackKeepsCairosPremultipliedBytes) {
  constexpr int kSide = 20;
  LunvarisTexture target(kSide, kSide);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  const auto halfOrange = [](cairo_t* cairo) {
    cairo_set_source_rgba(cairo, 1.0, 0.5, 0.0, 0.5);
    cairo_rectangle(cairo, 5, 5, 10, 10);
    cairo_fill(cairo);
  };
  drawIntoTarget(target, halfOrange);
  OwnSurface own(kSide, kSide);
  drawOn(own.get(), halfOrange);
  expectTheTargetShows(target, own, kSide, kSide);
  const CFRef<const CFData> rgba = target.getTextureBytes();
  ASSERT_TRUE(rgba);
  const UInt8* centre = CFDataGetBytePtr(rgba.get()) + (10 * kSide + 10) * 4;
  EXPECT_EQ(centre[0], 0x80);
  EXPECT_EQ(centre[3], 0x80);
  const UInt8* corner = CFDataGetBytePtr(rgba.get());
  EXPECT_EQ(std::memcmp(corner, "\0\0\0\0", 4), 0) << "the clear target is not transparent black";
}

// What a renderer drew before the lock is what Cairo blends with, and what
// Cairo wrote is what the renderer then reads: on the Vulkan device a Vulkan
// renderer's triangle (in copy mode the image comes back into the buffer for
// the lock), on the software device a pattern written through the texture.
TEST_F(CairoTest, BlendsOverWhatARendererDrewBeforeTheLock) {
  constexpr int kWidth = 131;
  constexpr int kHeight = 77;
  LunvarisTexture target(kWidth, kHeight);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  // What the renderer drew, as B, G, R, A, seen by the renderer itself: no
  // CPU access comes before the lock.
  std::vector<std::uint8_t> before;
  if (MTLTextureGetVulkanImage(target.metalTexture()) != nullptr) {
    std::string error;
    const auto renderer =
        VulkanRenderer::make(target.metalTextureAddress(), VulkanRenderer::Device::Shared, error);
    ASSERT_NE(renderer, nullptr) << error;
    ASSERT_TRUE(renderer->draw(kTriangleScene, error)) << error;
    ASSERT_TRUE(renderer->copy(before, error)) << error;
  } else {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const auto rgba = testPatternPixel(x, y, kWidth, kHeight);
        before.insert(before.end(), {rgba[2], rgba[1], rgba[0], rgba[3]});
      }
    }
    target.metalTexture()->replaceRegion(MTLRegionMake2D(0, 0, kWidth, kHeight), 0, before.data(),
                                         kWidth * 4);
  }
  ASSERT_EQ(before.size(), std::size_t{kWidth * kHeight * 4});
  // Cairo's own surface starts from the same picture.
  OwnSurface own(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) std::memcpy(own.pixel(0, y), &before[y * kWidth * 4], kWidth * 4);
  cairo_surface_mark_dirty(own.get());
  const auto discAndText = [](cairo_t* cairo) {
    cairo_set_source_rgba(cairo, 0.9, 0.1, 0.6, 0.4);
    cairo_arc(cairo, 60, 40, 30, 0, 2 * std::numbers::pi);
    cairo_fill(cairo);
    cairo_set_source_rgba(cairo, 0.0, 0.0, 0.0, 0.7);
    cairo_set_font_size(cairo, 18);
    cairo_move_to(cairo, 8, 70);
    cairo_show_text(cairo, "over");
  };
  drawIntoTarget(target, discAndText);
  drawOn(own.get(), discAndText);
  expectTheTargetShows(target, own, kWidth, kHeight);
}

}  // namespace
}  // namespace lunvaris::testing
