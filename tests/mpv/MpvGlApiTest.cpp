// mpv's OpenGL API renders a lossless clip into the memory the Vulkan device
// exports, imported by the GL example's renderer (OpenGL ES and OpenGL, EGL's
// surfaceless platform), with GL's own origin and a user shader that
// exchanges red and blue: at the clip's size every byte of every frame is the
// clip's; at another size (scaled, with bars) what mpv renders into a
// renderbuffer of GL's own. Linear mode only: the copy mode exports no memory.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/GlRenderer.h"
#include "examples/MpvPlayer.h"
#include "examples/TestClip.h"
#include "tests/mpv/ClipFile.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

constexpr int kClipWidth = 97;
constexpr int kClipHeight = 61;
constexpr int kClipFrames = 4;

struct Case {
  GlRenderer::Api api;
  int width;
  int height;
  friend void PrintTo(const Case& c, std::ostream* out) {
    *out << (c.api == GlRenderer::Api::OpenGLES32 ? "GLES32_" : "GL45Core_") << c.width << "x" << c.height;
  }
};

class MpvGlApiTest : public PlatformFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }
};

// mpv renders the frame it shows into the GL renderer's target and GL finishes.
bool renderInto(MpvPlayer& player, GlRenderer& gl, int width, int height) {
  const bool rendered = player.render(gl.framebuffer(), width, height);
  gl.finish();
  return rendered && gl.error() == GL_NO_ERROR;
}

TEST_P(MpvGlApiTest, PlaysTheClipIntoTheExportedMemoryAsItDoesIntoGlsOwn) {
  const auto [api, width, height] = GetParam();
  const bool clipSize = width == kClipWidth && height == kClipHeight;
  const ClipFile clip(kClipWidth, kClipHeight, kClipFrames);
  ASSERT_TRUE(clip.written());
  LunvarisTexture target(width, height);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  std::string error;
  const auto gl = GlRenderer::make(api, error, GlRenderer::Origin::LowerLeft);
  ASSERT_NE(gl, nullptr) << error;
  // Ended first, while GL's objects and context are there.
  const auto player = MpvPlayer::make(clip.path(), MpvPlayer::Api::OpenGL, error);
  ASSERT_NE(player, nullptr) << error;

  for (int frame = 0; frame < kClipFrames; ++frame) {
    if (frame > 0) player->step();
    ASSERT_TRUE(player->waitForFrame(error)) << "frame " << frame << ": " << error;
    // What mpv draws into a renderbuffer of GL's own: B, G, R, A as GL's R, G, B, A.
    std::vector<std::uint8_t> own(std::size_t(width) * height * 4);
    if (!clipSize) {
      ASSERT_TRUE(gl->useRenderbuffer(width, height, error)) << error;
      // mpv's very first render with OpenGL 4.5 differs from its later ones
      // of the same frame, by one level in a few scaled pixels: the
      // reference is a later one.
      if (frame == 0) {
        ASSERT_TRUE(renderInto(*player, *gl, width, height));
      }
      ASSERT_TRUE(renderInto(*player, *gl, width, height));
      gl->readTarget(own.data());
    }
    ASSERT_TRUE(gl->importTexture(target.metalTexture(), error)) << error;
    ASSERT_TRUE(renderInto(*player, *gl, width, height)) << "frame " << frame;

    const CFRef<const CFData> rgba = target.getTextureBytes();
    ASSERT_TRUE(rgba);
    ASSERT_EQ(CFDataGetLength(rgba.get()), width * height * 4);
    const UInt8* read = CFDataGetBytePtr(rgba.get());
    std::size_t differing = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const UInt8* pixel = read + (y * width + x) * 4;
        const std::uint8_t* ownPixel = &own[(y * width + x) * 4];
        const auto expected =
            clipSize ? TestClip::pixel(x, y, frame, width, height)
                     : std::array<std::uint8_t, 4>{ownPixel[2], ownPixel[1], ownPixel[0], ownPixel[3]};
        differing += std::memcmp(pixel, expected.data(), 4) != 0;
      }
    }
    EXPECT_EQ(differing, 0u) << "frame " << frame;
    // Not a blank: the centre differs from the left edge an eighth of the way down.
    EXPECT_NE(std::memcmp(read + (height / 2 * width + width / 2) * 4, read + (height / 8 * width) * 4, 4),
              0);
  }
}

INSTANTIATE_TEST_SUITE_P(BothApis, MpvGlApiTest,
                         ::testing::Values(Case{GlRenderer::Api::OpenGLES32, kClipWidth, kClipHeight},
                                           Case{GlRenderer::Api::OpenGLES32, 160, 120},
                                           Case{GlRenderer::Api::OpenGL45Core, kClipWidth, kClipHeight},
                                           Case{GlRenderer::Api::OpenGL45Core, 160, 120}));

}  // namespace
}  // namespace lunvaris::testing
