// The software platform keeps the promises the render target relies on.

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

CFRef<const CFDictionary> surfaceAttributes() {
  auto empty = CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0));
  const CFTypeRef keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
  const CFTypeRef values[] = {empty.get()};
  return CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1));
}

struct Target {
  CFRef<MTLDevice> device;
  CFRef<CVPixelBuffer> buffer;
  CFRef<CVMetalTextureCache> cache;
  CFRef<CVMetalTexture> coreVideoTexture;
};

Target makeTarget(std::size_t width, std::size_t height) {
  Target target;
  target.device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA,
                                surfaceAttributes().get(), target.buffer.outReference()),
            kCVReturnSuccess);
  EXPECT_EQ(CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, target.device.get(), nullptr,
                                      target.cache.outReference()),
            kCVReturnSuccess);
  EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(
                kCFAllocatorDefault, target.cache.get(), target.buffer.get(), nullptr,
                MTLPixelFormatBGRA8Unorm, width, height, 0, target.coreVideoTexture.outReference()),
            kCVReturnSuccess);
  return target;
}

using PlatformTest = PlatformFixture;

struct BufferRequest {
  const char* name;
  std::size_t width;
  std::size_t height;
  OSType format;
  CVReturn status;
  friend void PrintTo(const BufferRequest& value, std::ostream* out) { *out << value.name; }
};

class PixelBufferRefusal : public PlatformFixture,
                           public ::testing::WithParamInterface<BufferRequest> {};

TEST_P(PixelBufferRefusal, RefusesWithThePlatformStatusAndLeavesTheOutReferenceEmpty) {
  const BufferRequest& request = GetParam();
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, request.width, request.height, request.format,
                                surfaceAttributes().get(), &buffer),
            request.status);
  EXPECT_EQ(buffer, nullptr);
}

constexpr std::size_t kNegativeOne = static_cast<std::size_t>(std::int64_t{-1});
constexpr std::size_t kMostNegative = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::min());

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
        BufferRequest{"TotalOverflow", std::size_t{1} << 31, std::size_t{1} << 31,
                      kCVPixelFormatType_32BGRA, kCVReturnInvalidSize},
        BufferRequest{"AbovePhysicalMemory", std::size_t{1} << 20, std::size_t{1} << 20,
                      kCVPixelFormatType_32BGRA, kCVReturnAllocationFailed},
        BufferRequest{"OtherFormat", 4, 4, 0x52474241 /* 'RGBA' */, kCVReturnInvalidPixelFormat}),
    [](const auto& info) { return info.param.name; });

TEST_F(PlatformTest, RowsArePaddedToAMultipleOf64Bytes) {
  for (const auto& [width, bytesPerRow] : {std::pair<std::size_t, std::size_t>{1, 64}, {3, 64},
                                          {16, 64}, {17, 128}, {1000, 4032}}) {
    CFRef<CVPixelBuffer> buffer;
    ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, 2, kCVPixelFormatType_32BGRA, nullptr,
                                  buffer.outReference()),
              kCVReturnSuccess);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), bytesPerRow) << "width " << width;
    EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), width);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 2u);
  }
}

TEST_F(PlatformTest, BaseAddressIsGivenOnlyWhileLocked) {
  CFRef<CVPixelBuffer> buffer;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 2, 2, kCVPixelFormatType_32BGRA, nullptr,
                                buffer.outReference()),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnError);
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  EXPECT_EQ(lockCountForTesting(buffer.get()), 1);
  EXPECT_NE(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  setNullBaseAddressForTesting(true);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_EQ(lockCountForTesting(buffer.get()), 0);
}

TEST_F(PlatformTest, DefaultDeviceIsOneObjectWhileItIsHeld) {
  auto first = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  auto second = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(CFGetRetainCount(first.get()), 2);
  setDefaultDeviceAbsentForTesting(true);
  EXPECT_EQ(MTLCreateSystemDefaultDevice(), nullptr);
}

TEST_F(PlatformTest, TextureCacheNeedsADevice) {
  CVMetalTextureCacheRef cache = nullptr;
  EXPECT_EQ(CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, nullptr, nullptr, &cache),
            kCVReturnInvalidArgument);
  EXPECT_EQ(cache, nullptr);
  CVMetalTextureCacheFlush(nullptr, 0);  // always safe
}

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

TEST_P(TextureFromImageRefusal, RefusesWithThePlatformStatus) {
  const TextureRequest& request = GetParam();
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  CFRef<CVMetalTextureCache> cache;
  ASSERT_EQ(CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device.get(), nullptr,
                                      cache.outReference()),
            kCVReturnSuccess);
  CFRef<CVPixelBuffer> buffer;
  const std::size_t bufferWidth = request.width > 16384 ? request.width : 8;
  ASSERT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, bufferWidth, 4, kCVPixelFormatType_32BGRA,
                                request.surfaceBacked ? surfaceAttributes().get() : nullptr,
                                buffer.outReference()),
            kCVReturnSuccess);
  CVMetalTextureRef texture = nullptr;
  EXPECT_EQ(CVMetalTextureCacheCreateTextureFromImage(kCFAllocatorDefault, cache.get(), buffer.get(),
                                                      nullptr, request.format, request.width,
                                                      request.height, request.plane, &texture),
            request.status);
  EXPECT_EQ(texture, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TextureFromImageRefusal,
    ::testing::Values(
        TextureRequest{"HeapMemory", false, MTLPixelFormatBGRA8Unorm, 8, 4, 0,
                       kCVReturnPixelBufferNotMetalCompatible},
        TextureRequest{"OtherFormat", true, MTLPixelFormatRGBA8Unorm, 8, 4, 0,
                       kCVReturnInvalidPixelFormat},
        TextureRequest{"OtherPlane", true, MTLPixelFormatBGRA8Unorm, 8, 4, 1, kCVReturnInvalidArgument},
        TextureRequest{"OtherSize", true, MTLPixelFormatBGRA8Unorm, 8, 5, 0, kCVReturnInvalidSize},
        TextureRequest{"AboveDeviceLimit", true, MTLPixelFormatBGRA8Unorm, 16385, 4, 0,
                       kCVReturnInvalidSize}),
    [](const auto& info) { return info.param.name; });

TEST_F(PlatformTest, TextureViewsTheBufferMemoryInBothDirections) {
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
    for (std::size_t y = 0; y < kHeight; ++y)
      for (std::size_t i = 0; i < kWidth * 4; ++i) base[y * bytesPerRow + i] = patternByte(i / 4, y, i % 4);
  });
  std::vector<std::uint8_t> texels(kWidth * kHeight * 4);
  texture->getBytes(texels.data(), kWidth * 4, MTLRegionMake2D(0, 0, kWidth, kHeight), 0);
  for (std::size_t i = 0; i < texels.size(); ++i) {
    ASSERT_EQ(texels[i], patternByte(i / 4 % kWidth, i / (kWidth * 4), i % 4)) << "byte " << i;
  }

  // A region written through the texture is in the buffer.
  const std::uint8_t texel[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  texture->replaceRegion(MTLRegionMake2D(3, 2, 2, 1), 0, texel, sizeof texel);
  withLockedBuffer(target.buffer.get(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
    EXPECT_EQ(std::memcmp(base + 2 * bytesPerRow + 3 * 4, texel, sizeof texel), 0);
  });
}

struct CopyRequest {
  const char* name;
  MTLRegion region;
  NSUInteger level;
  NSUInteger bytesPerRow;
  friend void PrintTo(const CopyRequest& value, std::ostream* out) { *out << value.name; }
};

class TexelCopyRefusal : public PlatformFixture, public ::testing::WithParamInterface<CopyRequest> {};

TEST_P(TexelCopyRefusal, CopiesNothingInEitherDirection) {
  const CopyRequest& request = GetParam();
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  auto texture = CFRef<MTLTexture>::adopt(
      device->newTextureWithDescriptor({MTLPixelFormatBGRA8Unorm, 4, 4}));
  ASSERT_TRUE(texture);
  std::vector<std::uint8_t> bytes(256, 0xAB);
  texture->getBytes(bytes.data(), request.bytesPerRow, request.region, request.level);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(256, 0xAB));
  texture->replaceRegion(request.region, request.level, bytes.data(), request.bytesPerRow);
  std::vector<std::uint8_t> texels(64, 0);
  texture->getBytes(texels.data(), 16, MTLRegionMake2D(0, 0, 4, 4), 0);
  EXPECT_EQ(texels, std::vector<std::uint8_t>(64, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Regions, TexelCopyRefusal,
    ::testing::Values(CopyRequest{"PastTheRightEdge", MTLRegionMake2D(1, 0, 4, 1), 0, 16},
                      CopyRequest{"PastTheBottom", MTLRegionMake2D(0, 3, 1, 2), 0, 16},
                      CopyRequest{"WrappingOrigin", MTLRegionMake2D(~NSUInteger{0}, 0, 2, 1), 0, 16},
                      CopyRequest{"OtherLevel", MTLRegionMake2D(0, 0, 1, 1), 1, 16},
                      CopyRequest{"RowsShorterThanTheRegion", MTLRegionMake2D(0, 0, 4, 2), 0, 15},
                      CopyRequest{"Depth", {{0, 0, 0}, {1, 1, 2}}, 0, 16}),
    [](const auto& info) { return info.param.name; });

TEST_F(PlatformTest, DeviceMakesTexturesWithMemoryOfTheirOwn) {
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  auto texture = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({MTLPixelFormatR8Unorm, 3, 2}));
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->pixelFormat(), MTLPixelFormatR8Unorm);
  const std::uint8_t texels[6] = {1, 2, 3, 4, 5, 6};
  texture->replaceRegion(MTLRegionMake2D(0, 0, 3, 2), 0, texels, 3);
  std::uint8_t copy[6] = {};
  texture->getBytes(copy, 3, MTLRegionMake2D(0, 0, 3, 2), 0);
  EXPECT_EQ(std::memcmp(copy, texels, sizeof texels), 0);

  for (const MTLTextureDescriptor& refused :
       {MTLTextureDescriptor{MTLPixelFormatInvalid, 1, 1}, MTLTextureDescriptor{MTLPixelFormatBGRA8Unorm, 0, 1},
        MTLTextureDescriptor{MTLPixelFormatBGRA8Unorm, 16385, 1}}) {
    EXPECT_EQ(device->newTextureWithDescriptor(refused), nullptr);
  }
}

TEST_F(PlatformTest, HolderRetainsBeforeReleasingAndDropsOnce) {
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  {
    CFRef<MTLDevice> copy = device;
    EXPECT_EQ(CFGetRetainCount(device.get()), 2);
    copy = copy;  // self-assignment keeps the object alive
    EXPECT_EQ(CFGetRetainCount(device.get()), 2);
    copy = nullptr;
    EXPECT_EQ(CFGetRetainCount(device.get()), 1);
  }
  startPlatformLogForTesting();
  device.reset();
  device.reset();
  EXPECT_EQ(takePlatformLogForTesting().size(), 1u);
  EXPECT_EQ(liveObjectCountForTesting(ObjectKind::Device), 0);
}

TEST_F(PlatformTest, DictionaryFindsStringKeysByText) {
  const std::int64_t value = 42;
  auto number = CFRef<const CFNumber>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value));
  const CFTypeRef keys[] = {kCVPixelBufferPixelFormatTypeKey};
  const CFTypeRef values[] = {number.get()};
  auto dictionary = CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1));
  EXPECT_EQ(CFDictionaryGetCount(dictionary.get()), 1);
  EXPECT_EQ(CFDictionaryGetValue(dictionary.get(), kCVPixelBufferPixelFormatTypeKey), number.get());
  EXPECT_EQ(CFDictionaryGetValue(dictionary.get(), kCVPixelBufferIOSurfacePropertiesKey), nullptr);
  const CFTypeRef nullKey[] = {nullptr};
  EXPECT_EQ(CFDictionaryCreate(kCFAllocatorDefault, nullKey, values, 1), nullptr);
}

// A platform call, reduced to a number that says what it answered and did.
struct ObjectCall {
  const char* name;
  Kind takes;  // Foreign: any platform object
  std::function<std::int64_t(const void*)> answer;
  friend void PrintTo(const ObjectCall& value, std::ostream* out) { *out << value.name; }
};

std::int64_t asNumber(const void* pointer) { return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(pointer)); }

// What the call makes, as a status and whether it filled its out-reference.
std::int64_t madeWith(CVReturn status, const void* made) { return status * 2 + (made != nullptr ? 1 : 0); }

class WrongKindOfObject : public PlatformFixture, public ::testing::WithParamInterface<ObjectCall> {};

// Every call that takes an object of one kind answers an object of any other
// kind, and any address that is no platform object, as it answers null, and
// leaves it alone.
TEST_P(WrongKindOfObject, IsAnsweredAsAnAbsentObject) {
  const ObjectCall& call = GetParam();
  const ObjectsOfEveryKind objects;
  startPlatformLogForTesting();
  const std::int64_t withNothing = call.answer(nullptr);
  const std::vector<PlatformEvent> eventsWithNothing = takePlatformLogForTesting();
  for (const KindedObject& object : objects.all()) {
    if (object.kind == call.takes || (call.takes == Kind::Foreign && object.kind != Kind::Foreign)) continue;
    const CFIndex count = CFGetRetainCount(object.address);
    startPlatformLogForTesting();
    EXPECT_EQ(call.answer(object.address), withNothing) << object.name;
    // Neither dropped nor flushed, beyond what the call does with nothing
    // (it may drop a reference on the shared device of its own).
    const std::vector<PlatformEvent> events = takePlatformLogForTesting();
    EXPECT_EQ(events.size(), eventsWithNothing.size()) << object.name;
    for (const PlatformEvent& event : events) {
      if (event.object != object.address) continue;
      EXPECT_NE(std::find(eventsWithNothing.begin(), eventsWithNothing.end(), event), eventsWithNothing.end())
          << object.name;
    }
    EXPECT_EQ(CFGetRetainCount(object.address), count) << object.name;
  }
  EXPECT_TRUE(objects.foreignMemoryUntouched());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WrongKindOfObject,
    ::testing::Values(
        ObjectCall{"CFRetain", Kind::Foreign, [](const void* p) { return asNumber(CFRetain(p)); }},
        ObjectCall{"CFRelease", Kind::Foreign, [](const void* p) { CFRelease(p); return std::int64_t{0}; }},
        ObjectCall{"CFGetRetainCount", Kind::Foreign, [](const void* p) { return std::int64_t{CFGetRetainCount(p)}; }},
        ObjectCall{"CFGetTypeID", Kind::Foreign, [](const void* p) { return static_cast<std::int64_t>(CFGetTypeID(p)); }},
        ObjectCall{"CFEqual", Kind::Foreign,
                   [](const void* p) { return std::int64_t{CFEqual(p, kCVPixelBufferPixelFormatTypeKey)}; }},
        ObjectCall{"CFDictionaryCreate", Kind::Foreign,
                   [](const void* p) {
                     const CFTypeRef keys[] = {kCVPixelBufferPixelFormatTypeKey};
                     const CFTypeRef values[] = {p};
                     auto made = CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1));
                     return std::int64_t{made.get() != nullptr};
                   }},
        ObjectCall{"CFDictionaryGetValueOfKey", Kind::Foreign,
                   [](const void* p) {
                     const CFTypeRef keys[] = {kCVPixelBufferPixelFormatTypeKey};
                     const CFTypeRef values[] = {kCFAllocatorDefault};
                     auto made = CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1));
                     return asNumber(CFDictionaryGetValue(made.get(), p));
                   }},
        ObjectCall{"CFNumberGetValue", Kind::Number,
                   [](const void* p) {
                     std::int64_t value = -1;
                     const bool got = CFNumberGetValue(typeErased<const CFNumber>(p), kCFNumberSInt64Type, &value);
                     return value * 2 + (got ? 1 : 0);
                   }},
        ObjectCall{"CFDictionaryGetCount", Kind::Dictionary,
                   [](const void* p) { return std::int64_t{CFDictionaryGetCount(typeErased<const CFDictionary>(p))}; }},
        ObjectCall{"CFDictionaryGetValue", Kind::Dictionary,
                   [](const void* p) {
                     return asNumber(CFDictionaryGetValue(typeErased<const CFDictionary>(p),
                                                          kCVPixelBufferIOSurfacePropertiesKey));
                   }},
        ObjectCall{"CFDataGetLength", Kind::Data,
                   [](const void* p) { return std::int64_t{CFDataGetLength(typeErased<const CFData>(p))}; }},
        ObjectCall{"CFDataGetBytePtr", Kind::Data,
                   [](const void* p) { return asNumber(CFDataGetBytePtr(typeErased<const CFData>(p))); }},
        ObjectCall{"CVPixelBufferCreateWithAttributes", Kind::Dictionary,
                   [](const void* p) {
                     CFRef<CVPixelBuffer> buffer;
                     const CVReturn status = CVPixelBufferCreate(kCFAllocatorDefault, 2, 2, kCVPixelFormatType_32BGRA,
                                                                 typeErased<const CFDictionary>(p), buffer.outReference());
                     // Without surface properties the buffer lives on the heap, which no texture may view.
                     auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
                     CFRef<CVMetalTextureCache> cache;
                     CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device.get(), nullptr, cache.outReference());
                     CFRef<CVMetalTexture> texture;
                     return std::int64_t{status} * 2 +
                            CVMetalTextureCacheCreateTextureFromImage(kCFAllocatorDefault, cache.get(), buffer.get(),
                                                                      nullptr, MTLPixelFormatBGRA8Unorm, 2, 2, 0,
                                                                      texture.outReference());
                   }},
        ObjectCall{"CVPixelBufferLockBaseAddress", Kind::PixelBuffer,
                   [](const void* p) { return std::int64_t{CVPixelBufferLockBaseAddress(typeErased<CVPixelBuffer>(p), 0)}; }},
        ObjectCall{"CVPixelBufferUnlockBaseAddress", Kind::PixelBuffer,
                   [](const void* p) { return std::int64_t{CVPixelBufferUnlockBaseAddress(typeErased<CVPixelBuffer>(p), 0)}; }},
        ObjectCall{"CVPixelBufferGetWidth", Kind::PixelBuffer,
                   [](const void* p) { return static_cast<std::int64_t>(CVPixelBufferGetWidth(typeErased<CVPixelBuffer>(p))); }},
        ObjectCall{"CVPixelBufferGetHeight", Kind::PixelBuffer,
                   [](const void* p) { return static_cast<std::int64_t>(CVPixelBufferGetHeight(typeErased<CVPixelBuffer>(p))); }},
        ObjectCall{"CVPixelBufferGetBytesPerRow", Kind::PixelBuffer,
                   [](const void* p) {
                     return static_cast<std::int64_t>(CVPixelBufferGetBytesPerRow(typeErased<CVPixelBuffer>(p)));
                   }},
        ObjectCall{"CVPixelBufferGetPixelFormatType", Kind::PixelBuffer,
                   [](const void* p) {
                     return static_cast<std::int64_t>(CVPixelBufferGetPixelFormatType(typeErased<CVPixelBuffer>(p)));
                   }},
        ObjectCall{"CVPixelBufferGetBaseAddress", Kind::PixelBuffer,
                   [](const void* p) { return asNumber(CVPixelBufferGetBaseAddress(typeErased<CVPixelBuffer>(p))); }},
        ObjectCall{"lockCountForTesting", Kind::PixelBuffer,
                   [](const void* p) { return std::int64_t{lockCountForTesting(typeErased<CVPixelBuffer>(p))}; }},
        ObjectCall{"CVMetalTextureCacheCreate", Kind::Device,
                   [](const void* p) {
                     CFRef<CVMetalTextureCache> cache;
                     const CVReturn status = CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, typeErased<MTLDevice>(p),
                                                                       nullptr, cache.outReference());
                     return madeWith(status, cache.get());
                   }},
        ObjectCall{"CVMetalTextureCacheCreateTextureFromImageWithCache", Kind::TextureCache,
                   [](const void* p) {
                     const ObjectsOfEveryKind own;
                     CFRef<CVMetalTexture> texture;
                     const CVReturn status = CVMetalTextureCacheCreateTextureFromImage(
                         kCFAllocatorDefault, typeErased<CVMetalTextureCache>(p), typeErased<CVPixelBuffer>(own.all()[0].address),
                         nullptr, MTLPixelFormatBGRA8Unorm, 2, 2, 0, texture.outReference());
                     return madeWith(status, texture.get());
                   }},
        ObjectCall{"CVMetalTextureCacheCreateTextureFromImageOfImage", Kind::PixelBuffer,
                   [](const void* p) {
                     const ObjectsOfEveryKind own;
                     CFRef<CVMetalTexture> texture;
                     const CVReturn status = CVMetalTextureCacheCreateTextureFromImage(
                         kCFAllocatorDefault, typeErased<CVMetalTextureCache>(own.all()[2].address), typeErased<CVBuffer>(p),
                         nullptr, MTLPixelFormatBGRA8Unorm, 2, 2, 0, texture.outReference());
                     return madeWith(status, texture.get());
                   }},
        ObjectCall{"CVMetalTextureGetTexture", Kind::CoreVideoTexture,
                   [](const void* p) { return asNumber(CVMetalTextureGetTexture(typeErased<CVMetalTexture>(p))); }},
        ObjectCall{"CVMetalTextureCacheFlush", Kind::TextureCache,
                   [](const void* p) {
                     CVMetalTextureCacheFlush(typeErased<CVMetalTextureCache>(p), 0);
                     return std::int64_t{0};
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Textures and devices a host derives are objects of those kinds; the
// platform's calls still make caches only for its own devices.
class HostDevice final : public MTLDevice {
 public:
  MTLTexture* newTextureWithDescriptor(const MTLTextureDescriptor&) noexcept override { return new HostTexture; }
};

TEST_F(PlatformTest, HostTexturesAndDevicesAreObjectsOfTheirKind) {
  auto device = CFRef<MTLDevice>::adopt(new HostDevice);
  auto texture = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({MTLPixelFormatBGRA8Unorm, 1, 1}));
  EXPECT_EQ(CFGetTypeID(texture.get()), MTLTextureGetTypeID());
  EXPECT_NE(CFGetTypeID(device.get()), kCFNotATypeID);
  EXPECT_NE(CFGetTypeID(device.get()), MTLTextureGetTypeID());
  EXPECT_EQ(CFRetain(texture.get()), texture.get());
  EXPECT_EQ(CFGetRetainCount(texture.get()), 2);
  CFRelease(texture.get());
  CFRef<CVMetalTextureCache> cache;
  EXPECT_EQ(CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device.get(), nullptr, cache.outReference()),
            kCVReturnInvalidArgument);
  const CFTypeID ended = CFGetTypeID(texture.get());
  const void* address = texture.get();
  texture.reset();
  EXPECT_EQ(ended, MTLTextureGetTypeID());
  EXPECT_EQ(CFGetTypeID(address), kCFNotATypeID);
}

}  // namespace
}  // namespace lunvaris::testing
