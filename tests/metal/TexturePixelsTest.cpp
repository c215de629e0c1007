// A CPU renderer's lock of a texture's pixels from its address alone: the
// pixel buffer's memory, rows of 64 bytes, every byte of them the renderer's
// to write; what it writes is the texture; what is not a live texture of the
// platform's locks nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "LunvarisTexture/platform/TexturePixels.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "tests/support/ObjectsOfEveryKind.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using TexturePixelsTest = PlatformFixture;

// Turns the published integer address back into a pointer. No reference is taken, so the result is
// good only while `target` keeps its texture.
const MTLTexture* textureOf(const LunvarisTexture& target) {
  return reinterpret_cast<const MTLTexture*>(target.metalTextureAddress());
}

TEST_F(TexturePixelsTest, LockedPixelsAreTheTexturesMemoryInRowsOf64BytesEveryByteWritable) {
  // Three pixels need 12 bytes, so a row whose length is a multiple of 64 must end in padding.
  LunvarisTexture target(3, 5);
  LunvarisTexturePixels pixels{};
  ASSERT_EQ(LunvarisTextureLockPixels(textureOf(target), 0, &pixels), 1);
  EXPECT_EQ(pixels.width, 3u);
  EXPECT_EQ(pixels.height, 5u);
  EXPECT_EQ(pixels.pixelFormat, MTLPixelFormatBGRA8Unorm);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pixels.baseAddress) % 64, 0u);
  EXPECT_EQ(pixels.bytesPerRow % 64, 0u);
  ASSERT_GE(pixels.bytesPerRow, 3u * 4);
  // The renderer writes every byte, the last row's padding included.
  auto* bytes = static_cast<std::uint8_t*>(pixels.baseAddress);
  // Byte i holds i modulo 256. With 64-byte rows that is 320 bytes, so the values start again at 0
  // in the fifth row.
  for (std::size_t i = 0; i < pixels.bytesPerRow * pixels.height; ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(LunvarisTextureUnlockPixels(textureOf(target), 0), 1);

  const CFRef<const CFData> rgba = target.getTextureBytes();
  ASSERT_TRUE(rgba);
  for (std::size_t y = 0; y < 5; ++y) {
    for (std::size_t x = 0; x < 3; ++x) {
      // `at` counts in the locked, padded rows, while the read-back is packed at 12 bytes a row
      // and ordered R, G, B, A. With 64-byte rows, pixel (1, 2) has at = 132: memory holds 132 to
      // 135 as B, G, R, A, so 134, 133, 132, 135 is expected at read-back byte 28.
      const std::size_t at = y * pixels.bytesPerRow + 4 * x;
      const std::uint8_t expected[4] = {static_cast<std::uint8_t>(at + 2), static_cast<std::uint8_t>(at + 1),
                                        static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at + 3)};
      EXPECT_EQ(std::memcmp(CFDataGetBytePtr(rgba.get()) + (y * 3 + x) * 4, expected, 4), 0)
          << "pixel " << x << ", " << y;
    }
  }
}

TEST_F(TexturePixelsTest, ReadOnlyLockSeesWhatWasDrawnAndAlphaAsItWasWritten) {
  LunvarisTexture target(2, 1);
  const std::uint8_t drawn[8] = {1, 2, 3, 0, 5, 6, 7, 128};  // B, G, R, A: alpha left as drawn
  // The first pixel has colour under an alpha of 0, so premultiplying it or forcing it opaque
  // would change its bytes and fail the comparison below.
  target.metalTexture()->replaceRegion(MTLRegionMake2D(0, 0, 2, 1), 0, drawn, sizeof drawn);
  LunvarisTexturePixels pixels{};
  ASSERT_EQ(LunvarisTextureLockPixels(textureOf(target), LUNVARIS_TEXTURE_PIXELS_READ_ONLY, &pixels), 1);
  EXPECT_EQ(std::memcmp(pixels.baseAddress, drawn, sizeof drawn), 0);
  ASSERT_EQ(LunvarisTextureUnlockPixels(textureOf(target), LUNVARIS_TEXTURE_PIXELS_READ_ONLY), 1);
}

TEST_F(TexturePixelsTest, LocksNestAndEachIsUndoneByOneUnlockOfItsKind) {
  LunvarisTexture target(4, 4);
  LunvarisTexturePixels first{};
  LunvarisTexturePixels second{};
  ASSERT_EQ(LunvarisTextureLockPixels(textureOf(target), 0, &first), 1);
  // Taken while the read-write lock is still held; both must give the same memory.
  ASSERT_EQ(LunvarisTextureLockPixels(textureOf(target), LUNVARIS_TEXTURE_PIXELS_READ_ONLY, &second), 1);
  EXPECT_EQ(first.baseAddress, second.baseAddress);
  EXPECT_EQ(LunvarisTextureUnlockPixels(textureOf(target), 0), 1);
  // The read-only lock is still held here, so the 0 shows that the two kinds are counted apart:
  // one cannot be undone with the other's flags.
  EXPECT_EQ(LunvarisTextureUnlockPixels(textureOf(target), 0), 0) << "no read-write lock is left";
  EXPECT_EQ(LunvarisTextureUnlockPixels(textureOf(target), LUNVARIS_TEXTURE_PIXELS_READ_ONLY), 1);
  EXPECT_EQ(LunvarisTextureUnlockPixels(textureOf(target), LUNVARIS_TEXTURE_PIXELS_READ_ONLY), 0);
}

TEST_F(TexturePixelsTest, WhatIsNoLiveTextureOfThePlatformsLocksNothing) {
  LunvarisTexture target(4, 4);
  HostTexture hostTexture;
  const MTLTexture* ended = nullptr;
  {
    LunvarisTexture gone(4, 4);
    // The address has to be read before destroyTexture(); afterwards the test only passes the
    // stale pointer on and never reads through it.
    ended = textureOf(gone);
    gone.destroyTexture();
  }
  const struct {
    const char* what;
    const MTLTexture* texture;
    std::uint32_t flags;
    bool withPixels;
  } refusals[] = {
      {"no texture", nullptr, 0, true},
      {"a host's own texture", &hostTexture, 0, true},
      {"an ended texture", ended, 0, true},
      {"flags it does not know", textureOf(target), 2, true},
      {"nowhere to say where the pixels are", textureOf(target), 0, false},
  };
  for (const auto& refusal : refusals) {
    LunvarisTexturePixels pixels{};
    EXPECT_EQ(
        LunvarisTextureLockPixels(refusal.texture, refusal.flags, refusal.withPixels ? &pixels : nullptr), 0)
        << refusal.what;
    // `pixels` starts zeroed, so a null address here means the refused call filled in none.
    EXPECT_EQ(pixels.baseAddress, nullptr) << refusal.what;
    // The last case names a live texture with valid flags, so its 0 shows that the refused lock
    // left nothing behind to undo.
    EXPECT_EQ(LunvarisTextureUnlockPixels(refusal.texture, refusal.flags), 0) << refusal.what;
  }
}

}  // namespace
}  // namespace lunvaris::testing
