// Creating a render target: the states after `init` and after creation, and
// every failure a creation step can meet.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using CreationTest = PlatformFixture;

// Casts through intptr_t, the integer type meant to hold a pointer, and then to the signed 64-bit
// type, so a texture pointer can be compared directly with what metalTextureAddress() returns.
std::int64_t addressOf(const MTLTexture* texture) {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(texture));
}

// The constructor without a size runs no creation step, so it prints nothing, leaves the address
// at -1 and leaves each object field null except the attribute record.
TEST_F(CreationTest, InitHoldsOnlyItsAttributeRecord) {
  std::unique_ptr<LunvarisTexture> texture;
  EXPECT_EQ(capturedStdout([&] { texture = std::make_unique<LunvarisTexture>(); }), "");
  EXPECT_EQ(texture->metalTextureAddress(), -1);
  EXPECT_EQ(texture->pixelBuffer(), nullptr);
  EXPECT_EQ(texture->cvMetalTextureCache(), nullptr);
  EXPECT_EQ(texture->metalDevice(), nullptr);
  EXPECT_EQ(texture->cvMetalTexture(), nullptr);
  EXPECT_EQ(texture->metalTexture(), nullptr);
  EXPECT_NE(texture->pixelBufferAttrs(), nullptr);
}

class ReadyTarget : public PlatformFixture,
                    public ::testing::WithParamInterface<std::pair<std::int64_t, std::int64_t>> {};

// Construction must finish silently with all six objects present. The address has to equal the
// texture pointer itself, and the Core Video texture must hand out that same pointer, so the three
// ways to the texture agree.
TEST_P(ReadyTarget, HoldsEverythingAndPublishesTheTextureAddress) {
  const auto [width, height] = GetParam();
  std::unique_ptr<LunvarisTexture> texture;
  EXPECT_EQ(capturedStdout([&] { texture = std::make_unique<LunvarisTexture>(width, height); }), "");
  // Asserts rather than expects, because the size and format checks further down dereference this
  // pointer.
  ASSERT_NE(texture->metalTexture(), nullptr);
  EXPECT_NE(texture->pixelBuffer(), nullptr);
  EXPECT_NE(texture->pixelBufferAttrs(), nullptr);
  EXPECT_NE(texture->cvMetalTextureCache(), nullptr);
  EXPECT_NE(texture->metalDevice(), nullptr);
  EXPECT_NE(texture->cvMetalTexture(), nullptr);
  EXPECT_EQ(texture->metalTextureAddress(), addressOf(texture->metalTexture()));
  EXPECT_NE(texture->metalTextureAddress(), -1);
  EXPECT_EQ(CVMetalTextureGetTexture(texture->cvMetalTexture()), texture->metalTexture());

  EXPECT_EQ(texture->metalTexture()->width(), static_cast<NSUInteger>(width));
  EXPECT_EQ(texture->metalTexture()->height(), static_cast<NSUInteger>(height));
  EXPECT_EQ(texture->metalTexture()->pixelFormat(), MTLPixelFormatBGRA8Unorm);
  EXPECT_EQ(CVPixelBufferGetWidth(texture->pixelBuffer()), static_cast<std::size_t>(width));
  EXPECT_EQ(CVPixelBufferGetHeight(texture->pixelBuffer()), static_cast<std::size_t>(height));
}

// The parameters are width and height. 16384 is tried on each side alone because it is the largest
// side that still gives a texture; FailedCreation tries 16385 and expects the texture step to
// refuse it.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadyTarget,
                         ::testing::Values(std::pair<std::int64_t, std::int64_t>{1, 1},
                                           std::pair<std::int64_t, std::int64_t>{3, 2},
                                           std::pair<std::int64_t, std::int64_t>{256, 256},
                                           std::pair<std::int64_t, std::int64_t>{16384, 1},
                                           std::pair<std::int64_t, std::int64_t>{1, 16384}));

// A new target reads zero, padding included, on either device: also where
// the memory of targets written and ended just before could come back.
TEST_F(CreationTest, NewTargetsReadZeroAlsoAfterOthersWereWrittenAndEnded) {
  // Widths 1, 17, 852 and 4097 give rows of 4, 68, 3408 and 16388 pixel bytes. None is a multiple
  // of 64, so a buffer that aligns its rows to 64 bytes has padding to check.
  const std::pair<std::int64_t, std::int64_t> sizes[] = {{1, 1},       {17, 5},    {852, 7},
                                                         {1024, 1024}, {4097, 33}, {1920, 1080}};
  // Round 0 leaves written memory of each size behind, and round 1 asks for the same sizes again,
  // which is when an allocator is likeliest to hand that memory back.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [width, height] : sizes) {
      LunvarisTexture target(width, height);
      ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
      // The buffer is inspected directly because the read-back below has no padding: 17x5 reads
      // back as exactly 17 * 5 * 4 = 340 bytes, so stale bytes at the end of a row would not show
      // there.
      EXPECT_EQ(nonZeroBytes(target.pixelBuffer()), 0u) << width << "x" << height << ", round " << round;
      const CFRef<const CFData> rgba = target.getTextureBytes();
      const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(width * height * 4), 0);
      // The length has to be right before std::equal runs, since that call reads zeros.size()
      // bytes from the result whatever its real length is.
      ASSERT_EQ(CFDataGetLength(rgba.get()), width * height * 4);
      EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), CFDataGetBytePtr(rgba.get())))
          << width << "x" << height << " reads back other than zero, round " << round;
      // Dirties full rows, padding included, as the last act before the target ends with this
      // iteration. Without it later targets could read zero merely because nobody had written to
      // the memory.
      withLockedBuffer(target.pixelBuffer(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
        std::memset(base, 0xA5, bytesPerRow * static_cast<std::size_t>(height));
      });
    }
  }
}

// Checks sharing in both directions: a byte written through the buffer is read through the
// texture, then a pixel written through the texture is read through the buffer. Nothing is copied
// or synchronised explicitly in between.
TEST_F(CreationTest, BufferAndTextureShareTheirPixels) {
  LunvarisTexture texture(3, 2);
  MTLTexture* metal = texture.metalTexture();
  ASSERT_NE(metal, nullptr);

  // Row 1 starts at bytesPerRow, which may be more than the 3 * 4 = 12 bytes of pixels in a row,
  // and pixel 1 starts 4 bytes into it. In BGRA order the first byte of a pixel is blue.
  withLockedBuffer(texture.pixelBuffer(), [](std::uint8_t* base, std::size_t bytesPerRow) {
    base[bytesPerRow + 4] = 0x5A;  // pixel (1, 1), blue
  });
  std::uint8_t texel[4] = {};
  metal->getBytes(texel, 4, MTLRegionMake2D(1, 1, 1, 1), 0);
  EXPECT_EQ(texel[0], 0x5A);

  const std::uint8_t drawn[4] = {9, 8, 7, 6};
  // Pixel (2, 0) begins at byte 2 * 4 = 8 of the first row, so the buffer check reads bytes 8 to
  // 11 and needs no row stride.
  metal->replaceRegion(MTLRegionMake2D(2, 0, 1, 1), 0, drawn, 4);
  withLockedBuffer(texture.pixelBuffer(), [&](std::uint8_t* base, std::size_t) {
    EXPECT_EQ(std::vector<std::uint8_t>(base + 8, base + 12), std::vector<std::uint8_t>(drawn, drawn + 4));
  });
}

// One way for creation to fail. The name also becomes the test's suffix, so it must be unique and
// alphanumeric. An empty provoke means that the size alone causes the failure.
struct Failure {
  const char* name;
  std::int64_t width;
  std::int64_t height;
  std::function<void()> provoke;
  const char* output;
  // Which objects must still be held afterwards. There is no flag for the Metal texture, because
  // it is null after each of these failures.
  bool device, buffer, cache, coreVideoTexture;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
  // failing case would be shown as raw bytes.
  friend void PrintTo(const Failure& value, std::ostream* out) { *out << value.name; }
};

class FailedCreation : public PlatformFixture, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailedCreation, PrintsItsLineKeepsWhatEarlierStepsMadeAndPublishesNoAddress) {
  const Failure& failure = GetParam();
  // The fault has to be armed before construction, because the constructor itself runs the
  // creation steps.
  if (failure.provoke) failure.provoke();
  std::unique_ptr<LunvarisTexture> texture;
  // The whole output is compared, so a later step that ran after the failure and printed its own
  // line would fail the test too.
  EXPECT_EQ(
      capturedStdout([&] { texture = std::make_unique<LunvarisTexture>(failure.width, failure.height); }),
      failure.output);
  EXPECT_EQ(texture->metalTextureAddress(), -1);
  EXPECT_EQ(texture->metalDevice() != nullptr, failure.device);
  EXPECT_EQ(texture->pixelBuffer() != nullptr, failure.buffer);
  EXPECT_EQ(texture->cvMetalTextureCache() != nullptr, failure.cache);
  EXPECT_EQ(texture->cvMetalTexture() != nullptr, failure.coreVideoTexture);
  EXPECT_EQ(texture->metalTexture(), nullptr);
  EXPECT_NE(texture->pixelBufferAttrs(), nullptr);
}

// The product of two kMaxSize sides does not fit in 64 bits, and kMinSize cannot be negated in its
// own type, so a size check that multiplies or negates carelessly is caught.
constexpr auto kMaxSize = std::numeric_limits<std::int64_t>::max();
constexpr auto kMinSize = std::numeric_limits<std::int64_t>::min();
const char* const kBufferLine = "Error allocating pixel buffer\n";
const char* const kCacheLine = "Error creating Metal texture cache\n";
const char* const kTextureLine = "Error creating texture from image\n";

// Cases follow the order of the steps: buffer, cache, texture. A missing device is reported only
// at the cache step, so NoDevice still holds a buffer. AbovePhysicalMemory asks for 2^20 * 2^20 *
// 4 bytes, which is 4 TiB. NoMetalTexture fails last and is the one case that keeps a Core Video
// texture.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailedCreation,
    ::testing::Values(
        Failure{"ZeroSize", 0, 0, nullptr, kBufferLine, true, false, false, false},
        Failure{"NegativeWidth", -1, 4, nullptr, kBufferLine, true, false, false, false},
        Failure{"MostNegativeHeight", 4, kMinSize, nullptr, kBufferLine, true, false, false, false},
        Failure{"OverflowingSize", kMaxSize, kMaxSize, nullptr, kBufferLine, true, false, false, false},
        Failure{"AbovePhysicalMemory", 1 << 20, 1 << 20, nullptr, kBufferLine, true, false, false, false},
        Failure{"BufferStatus", 4, 4,
                [] { forceStatusForTesting(PlatformCall::CVPixelBufferCreate, kCVReturnAllocationFailed); },
                kBufferLine, true, false, false, false},
        Failure{"BufferEmpty", 4, 4, [] { forceEmptyResultForTesting(PlatformCall::CVPixelBufferCreate); },
                kBufferLine, true, false, false, false},
        Failure{"NoDevice", 4, 4, [] { setDefaultDeviceAbsentForTesting(true); }, kCacheLine, false, true,
                false, false},
        Failure{"CacheStatus", 4, 4,
                [] { forceStatusForTesting(PlatformCall::CVMetalTextureCacheCreate, kCVReturnError); },
                kCacheLine, true, true, false, false},
        Failure{"CacheEmpty", 4, 4,
                [] { forceEmptyResultForTesting(PlatformCall::CVMetalTextureCacheCreate); }, kCacheLine, true,
                true, false, false},
        Failure{"WidthAboveTextureLimit", 16385, 1, nullptr, kTextureLine, true, true, true, false},
        Failure{"HeightAboveTextureLimit", 1, 16385, nullptr, kTextureLine, true, true, true, false},
        Failure{"TextureStatus", 4, 4,
                [] {
                  forceStatusForTesting(PlatformCall::CVMetalTextureCacheCreateTextureFromImage,
                                        kCVReturnPixelBufferNotMetalCompatible);
                },
                kTextureLine, true, true, true, false},
        Failure{"TextureEmpty", 4, 4,
                [] { forceEmptyResultForTesting(PlatformCall::CVMetalTextureCacheCreateTextureFromImage); },
                kTextureLine, true, true, true, false},
        Failure{"NoMetalTexture", 4, 4,
                [] { forceEmptyResultForTesting(PlatformCall::CVMetalTextureGetTexture); }, kTextureLine,
                true, true, true, true}),
    [](const auto& info) { return info.param.name; });

// Both targets are alive during the comparisons, so different pointers prove different objects;
// had the first already ended, its addresses could have been used again.
TEST_F(CreationTest, TwoTargetsOfOneSizeShareNothingButTheDevice) {
  LunvarisTexture first(8, 8);
  LunvarisTexture second(8, 8);
  EXPECT_NE(first.pixelBuffer(), second.pixelBuffer());
  EXPECT_NE(first.cvMetalTextureCache(), second.cvMetalTextureCache());
  EXPECT_NE(first.cvMetalTexture(), second.cvMetalTexture());
  EXPECT_NE(first.metalTexture(), second.metalTexture());
  EXPECT_NE(first.metalTextureAddress(), second.metalTextureAddress());
  EXPECT_NE(first.pixelBufferAttrs(), second.pixelBufferAttrs());
}

TEST_F(CreationTest, AttributeRecordAsksForABGRAndSurfaceBackingWhileTheBufferIsBGRA) {
  LunvarisTexture empty;
  LunvarisTexture ready(2, 2);
  // The record must be the same with and without a size, as it is made before any creation step.
  for (const LunvarisTexture* texture : {&empty, &ready}) {
    CFDictionaryRef attributes = texture->pixelBufferAttrs();
    EXPECT_EQ(CFDictionaryGetCount(attributes), 2);
    std::int64_t format = 0;
    ASSERT_TRUE(CFNumberGetValue(
        static_cast<CFNumberRef>(CFDictionaryGetValue(attributes, kCVPixelBufferPixelFormatTypeKey)),
        kCFNumberSInt64Type, &format));
    // The format is a four-character code with the first character in the top byte, so 0x41424752
    // spells ABGR.
    EXPECT_EQ(format, 0x41424752);
    const auto surface =
        static_cast<CFDictionaryRef>(CFDictionaryGetValue(attributes, kCVPixelBufferIOSurfacePropertiesKey));
    ASSERT_NE(surface, nullptr);
    // An empty dictionary still counts as a request: in Core Video the presence of this key asks
    // for surface backing, with default properties.
    EXPECT_EQ(CFDictionaryGetCount(surface), 0);
  }
  // This code spells BGRA and differs from the record on purpose of this test, so the record
  // cannot be used to tell the byte order of the buffer.
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(ready.pixelBuffer()), 0x42475241u);
}

}  // namespace
}  // namespace lunvaris::testing
