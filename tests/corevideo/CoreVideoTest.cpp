// Pixel buffers, texture caches and textures made from pixel buffers keep the
// promises the render target relies on, and refuse what the platform refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/Metal.h"
#include "tests/support/ObjectsOfEveryKind.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using CoreVideoTest = PlatformFixture;

// Checks pixel buffers, the texture cache and the textures made through it, both where creation
// must succeed and where it must fail with a given status. The attributes built here ask for a
// surface-backed buffer, and makeTarget joins device, buffer, cache and texture in the order in
// which the later ones need the earlier. The parameterised suites feed in one request per case and
// compare the status, then check that the out pointer is still null. The last test takes a whole
// target and proves that buffer and texture share memory, by writing on one side and reading on
// the other.
CFRef<const CFDictionary> surfaceAttributes() {
  auto empty = CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0));
  const CFTypeRef keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
  const CFTypeRef values[] = {empty.get()};
  return CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1));
}

// Members are destroyed in reverse order of declaration, so the texture goes before the cache, the
// buffer and the device it was made from. Keep that order when adding a member.
struct Target {
  CFRef<MTLDevice> device;
  CFRef<CVPixelBuffer> buffer;
  CFRef<CVMetalTextureCache> cache;
  CFRef<CVMetalTexture> coreVideoTexture;
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so work only in void
// functions. After a failed step the function therefore carries on and may return a target with
// empty members; the caller has to check the texture before using it.
Target makeTarget(std::size_t width, std::size_t height) {
  Target target;
  target.device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  // The temporary attributes dictionary lives until the end of the whole expression, so the raw
  // pointer from get() is valid throughout the call.
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA,
                                surfaceAttributes().get(), target.buffer.outReference()),
            kCVReturnSuccess);
  EXPECT_EQ(CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, target.device.get(), nullptr,
                                      target.cache.outReference()),
            kCVReturnSuccess);
  // Size, plane 0 and the BGRA format all agree with the buffer created above; the refusal cases
  // further down show that a mismatch in any of them fails.
  EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(
                kCFAllocatorDefault, target.cache.get(), target.buffer.get(), nullptr,
                MTLPixelFormatBGRA8Unorm, width, height, 0, target.coreVideoTexture.outReference()),
            kCVReturnSuccess);
  return target;
}

// One refused creation. The name becomes the last part of the gtest test name, so it must be
// unique within the suite and hold only characters gtest accepts there.
struct BufferRequest {
  const char* name;
  std::size_t width;
  std::size_t height;
  OSType format;
  CVReturn status;
  friend void PrintTo(const BufferRequest& value, std::ostream* out) { *out << value.name; }
};

class PixelBufferRefusal : public PlatformFixture, public ::testing::WithParamInterface<BufferRequest> {};

// The out pointer starts as null and must still be null after the call, so a refusal that also
// hands out a buffer fails here.
TEST_P(PixelBufferRefusal, RefusesWithThePlatformStatusAndLeavesTheOutReferenceEmpty) {
  const BufferRequest& request = GetParam();
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, request.width, request.height, request.format,
                                surfaceAttributes().get(), &buffer),
            request.status);
  EXPECT_EQ(buffer, nullptr);
}

// Conversion to an unsigned type wraps modulo its range: with a 64-bit size_t, -1 becomes 2^64 - 1
// and the lowest int64 becomes 2^63. This is how a negative size reaches the unsigned parameters.
constexpr std::size_t kNegativeOne = static_cast<std::size_t>(std::int64_t{-1});
constexpr std::size_t kMostNegative = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::min());

// At 4 bytes a pixel, a width of 2^62 makes a row of 2^64 bytes, which wraps to 0 in 64 bits. With
// 2^31 by 2^31 the row of 2^33 bytes still fits and only the total, 2^64, overflows. With 2^20 by
// 2^20 the total is 2^42 bytes, which is representable, so the expected status is a failed
// allocation and not a bad size. The last case has an ordinary size, leaving the format as the
// only reason to refuse.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PixelBufferRefusal,
    ::testing::Values(
        BufferRequest{"ZeroWidth", 0, 1, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        BufferRequest{"ZeroHeight", 1, 0, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        BufferRequest{"NegativeWidth", kNegativeOne, 1, kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        BufferRequest{"MostNegativeHeight", 1, kMostNegative, kCVPixelFormatType_32BGRA,
                      kCVReturnInvalidSize},
        BufferRequest{"RowBytesOverflow", std::size_t{1} << 62, 1, kCVPixelFormatType_32BGRA,
                      kCVReturnInvalidSize},
        BufferRequest{"TotalOverflow", std::size_t{1} << 31, std::size_t{1} << 31, kCVPixelFormatType_32BGRA,
                      kCVReturnInvalidSize},
        BufferRequest{"AbovePhysicalMemory", std::size_t{1} << 20, std::size_t{1} << 20,
                      kCVPixelFormatType_32BGRA, kCVReturnAllocationFailed},
        BufferRequest{"OtherFormat", 4, 4, 0x52474241 /* 'RGBA' */, kCVReturnInvalidPixelFormat}),
    [](const auto& info) { return info.param.name; });

TEST_F(CoreVideoTest, RowsArePaddedToAMultipleOf64Bytes) {
  // Widths are in pixels of 4 bytes: 16 fills 64 bytes exactly, 17 needs 68 and goes up to 128,
  // and 1000 needs 4000 and goes up to 4032, which is 63 times 64. The first pair spells out its
  // type because the bare braces after it give the compiler nothing to deduce from.
  for (const auto& [width, bytesPerRow] :
       {std::pair<std::size_t, std::size_t>{1, 64}, {3, 64}, {16, 64}, {17, 128}, {1000, 4032}}) {
    CFRef<CVPixelBuffer> buffer;
    ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, 2, kCVPixelFormatType_32BGRA, nullptr,
                                  buffer.outReference()),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), bytesPerRow) << "width " << width;
    EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), width);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 2u);
  }
}

TEST_F(CoreVideoTest, BaseAddressIsGivenOnlyWhileLocked) {
  CFRef<CVPixelBuffer> buffer;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 2, 2, kCVPixelFormatType_32BGRA, nullptr,
                                buffer.outReference()),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnError);
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  // A count of exactly 1 also shows that the refused unlock above did not take the count below
  // zero.
  EXPECT_EQ(lockCountForTesting(buffer.get()), 1);
  EXPECT_NE(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  // Switched on while the lock is still held, so the null address that follows comes from the
  // switch and not from a missing lock. Unlocking must still succeed and bring the count back to
  // 0.
  setNullBaseAddressForTesting(true);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_EQ(lockCountForTesting(buffer.get()), 0);
}

// The device is the third argument. The flush returns nothing to compare, so it is checked only by
// the test getting past it.
TEST_F(CoreVideoTest, TextureCacheNeedsADevice) {
  CVMetalTextureCacheRef cache = nullptr;
  EXPECT_EQ(CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, nullptr, nullptr, &cache),
            kCVReturnInvalidArgument);
  EXPECT_EQ(cache, nullptr);
  CVMetalTextureCacheFlush(nullptr, 0);  // always safe
}

// Width, height and plane describe the texture asked for, not the buffer, whose size the test
// chooses itself.
struct TextureRequest {
  const char* name;
  bool surfaceBacked;
  MTLPixelFormat format;
  std::size_t width;
  std::size_t height;
  std::size_t plane;
  CVReturn status;
  friend void PrintTo(const TextureRequest& value, std::ostream* out) { *out << value.name; }
};

class TextureFromImageRefusal : public PlatformFixture,
                                public ::testing::WithParamInterface<TextureRequest> {};

// Set-up steps use ASSERT, so a status is compared only when the cache and the buffer really
// exist.
TEST_P(TextureFromImageRefusal, RefusesWithThePlatformStatus) {
  const TextureRequest& request = GetParam();
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  CFRef<CVMetalTextureCache> cache;
  ASSERT_EQ(
      CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device.get(), nullptr, cache.outReference()),
      kCVReturnSuccess);
  CFRef<CVPixelBuffer> buffer;
  // The buffer is normally 8 by 4. For the 16385 case it grows to the requested width, so that
  // texture and buffer agree and only the device limit is left to cause the refusal.
  const std::size_t bufferWidth = request.width > 16384 ? request.width : 8;
  ASSERT_EQ(
      CVPixelBufferCreate(kCFAllocatorDefault, bufferWidth, 4, kCVPixelFormatType_32BGRA,
                          request.surfaceBacked ? surfaceAttributes().get() : nullptr, buffer.outReference()),
      kCVReturnSuccess);
  CVMetalTextureRef texture = nullptr;
  EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(kCFAllocatorDefault, cache.get(), buffer.get(), nullptr,
                                                      request.format, request.width, request.height,
                                                      request.plane, &texture),
            request.status);
  EXPECT_EQ(texture, nullptr);
}

// Each case departs in one respect from a surface-backed 8 by 4 BGRA request for plane 0.
// "OtherSize" asks for five rows of a buffer that has four.
INSTANTIATE_TEST_SUITE_P(Requests, TextureFromImageRefusal,
                         ::testing::Values(TextureRequest{"HeapMemory", false, MTLPixelFormatBGRA8Unorm, 8, 4,
                                                          0, kCVReturnPixelBufferNotMetalCompatible},
                                           TextureRequest{"OtherFormat", true, MTLPixelFormatRGBA8Unorm, 8, 4,
                                                          0, kCVReturnInvalidPixelFormat},
                                           TextureRequest{"OtherPlane", true, MTLPixelFormatBGRA8Unorm, 8, 4,
                                                          1, kCVReturnInvalidArgument},
                                           TextureRequest{"OtherSize", true, MTLPixelFormatBGRA8Unorm, 8, 5,
                                                          0, kCVReturnInvalidSize},
                                           TextureRequest{"AboveDeviceLimit", true, MTLPixelFormatBGRA8Unorm,
                                                          16385, 4, 0, kCVReturnInvalidSize}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CoreVideoTest, TextureViewsTheBufferMemoryInBothDirections) {
  // Five pixels take 20 bytes, which is no multiple of 64, so code that mixes up packed and padded
  // rows shows. Unequal sides do the same for swapped coordinates.
  constexpr std::size_t kWidth = 5;
  constexpr std::size_t kHeight = 3;
  Target target = makeTarget(kWidth, kHeight);
  MTLTexture* texture = CVMetalTextureGetTexture(target.coreVideoTexture.get());
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->width(), kWidth);
  EXPECT_EQ(texture->height(), kHeight);
  EXPECT_EQ(texture->pixelFormat(), MTLPixelFormatBGRA8Unorm);

  // CPU writes into the buffer are the texels the texture gives.
  withLockedBuffer(target.buffer.get(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
    // Here i counts bytes within a row: byte 13 is channel 1 of pixel 3. Rows start bytesPerRow
    // apart, so the padding is left alone.
    for (std::size_t y = 0; y < kHeight; ++y)
      for (std::size_t i = 0; i < kWidth * 4; ++i) base[y * bytesPerRow + i] = patternByte(i / 4, y, i % 4);
  });
  std::vector<std::uint8_t> texels(kWidth * kHeight * 4);
  texture->getBytes(texels.data(), kWidth * 4, MTLRegionMake2D(0, 0, kWidth, kHeight), 0);
  for (std::size_t i = 0; i < texels.size(); ++i) {
    // The texels are packed at 20 bytes a row, so byte 27 is row 1, pixel 6 % 5 = 1, channel 3.
    ASSERT_EQ(texels[i], patternByte(i / 4 % kWidth, i / (kWidth * 4), i % 4)) << "byte " << i;
  }

  // A region written through the texture is in the buffer.
  const std::uint8_t texel[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Covers the last two pixels of the last row. The region is one row high, so the size of the
  // array is also its bytes per row.
  texture->replaceRegion(MTLRegionMake2D(3, 2, 2, 1), 0, texel, sizeof texel);
  withLockedBuffer(target.buffer.get(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
    EXPECT_EQ(std::memcmp(base + 2 * bytesPerRow + 3 * 4, texel, sizeof texel), 0);
  });
}

}  // namespace
}  // namespace lunvaris::testing
