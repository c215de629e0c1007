// The default device and its textures: one device while it is held, texel
// copies that refuse what lies outside a texture, and the host's own kinds.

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

using MetalTest = PlatformFixture;

// Each create call hands its caller a reference, so two adopted results that point to the same
// device leave its count at 2.
TEST_F(MetalTest, DefaultDeviceIsOneObjectWhileItIsHeld) {
  auto first = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  auto second = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(CFGetRetainCount(first.get()), 2);
  // Both holders still keep the device alive here, so the null answer shows that the absent
  // setting wins over a live shared device.
  setDefaultDeviceAbsentForTesting(true);
  EXPECT_EQ(MTLCreateSystemDefaultDevice(), nullptr);
}

// One copy to be refused. The name becomes the test's suffix, so it has to be unique and use only
// characters that a test name allows.
struct CopyRequest {
  const char* name;
  MTLRegion region;
  NSUInteger level;
  NSUInteger bytesPerRow;
  friend void PrintTo(const CopyRequest& value, std::ostream* out) { *out << value.name; }
};

class TexelCopyRefusal : public PlatformFixture, public ::testing::WithParamInterface<CopyRequest> {};

// Runs one bad request as a read and then as a write against a 4 by 4 BGRA texture, which takes 16
// bytes a row and 64 in all. The refusal shows only in memory that did not change.
TEST_P(TexelCopyRefusal, CopiesNothingInEitherDirection) {
  const CopyRequest& request = GetParam();
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  auto texture = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({MTLPixelFormatBGRA8Unorm, 4, 4}));
  ASSERT_TRUE(texture);
  // The fill of 0xAB serves twice: a read that got through would replace some of it, and a write
  // that got through would leave 0xAB among texels expected to be zero.
  std::vector<std::uint8_t> bytes(256, 0xAB);
  texture->getBytes(bytes.data(), request.bytesPerRow, request.region, request.level);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(256, 0xAB));
  texture->replaceRegion(request.region, request.level, bytes.data(), request.bytesPerRow);
  std::vector<std::uint8_t> texels(64, 0);
  texture->getBytes(texels.data(), 16, MTLRegionMake2D(0, 0, 4, 4), 0);
  EXPECT_EQ(texels, std::vector<std::uint8_t>(64, 0));
}

// Each request is wrong in one way only, so no other check can hide a missing one. On the 4 by 4
// texture, 1 + 4 and 3 + 2 both reach 5. The largest origin plus 2 wraps round to 1, which a plain
// comparison of the sum would let through. Four pixels need 16 bytes, so rows of 15 are one short.
INSTANTIATE_TEST_SUITE_P(
    Regions, TexelCopyRefusal,
    ::testing::Values(CopyRequest{"PastTheRightEdge", MTLRegionMake2D(1, 0, 4, 1), 0, 16},
                      CopyRequest{"PastTheBottom", MTLRegionMake2D(0, 3, 1, 2), 0, 16},
                      CopyRequest{"WrappingOrigin", MTLRegionMake2D(~NSUInteger{0}, 0, 2, 1), 0, 16},
                      CopyRequest{"OtherLevel", MTLRegionMake2D(0, 0, 1, 1), 1, 16},
                      CopyRequest{"RowsShorterThanTheRegion", MTLRegionMake2D(0, 0, 4, 2), 0, 15},
                      CopyRequest{"Depth", {{0, 0, 0}, {1, 1, 2}}, 0, 16}),
    [](const auto& info) { return info.param.name; });

// Writes six different texels and reads them back. R8 takes one byte a texel, so a row of three is
// 3 bytes with no padding, and a mixed-up row or column would show in the comparison.
TEST_F(MetalTest, DeviceMakesTexturesWithMemoryOfTheirOwn) {
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  auto texture = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({MTLPixelFormatR8Unorm, 3, 2}));
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->pixelFormat(), MTLPixelFormatR8Unorm);
  const std::uint8_t texels[6] = {1, 2, 3, 4, 5, 6};
  texture->replaceRegion(MTLRegionMake2D(0, 0, 3, 2), 0, texels, 3);
  std::uint8_t copy[6] = {};
  texture->getBytes(copy, 3, MTLRegionMake2D(0, 0, 3, 2), 0);
  EXPECT_EQ(std::memcmp(copy, texels, sizeof texels), 0);

  // One descriptor for each reason to refuse: no valid format, an empty side, and a width of
  // 16385, one more than 16384. The expected answer is null, so there is nothing to adopt.
  for (const MTLTextureDescriptor& refused : {MTLTextureDescriptor{MTLPixelFormatInvalid, 1, 1},
                                              MTLTextureDescriptor{MTLPixelFormatBGRA8Unorm, 0, 1},
                                              MTLTextureDescriptor{MTLPixelFormatBGRA8Unorm, 16385, 1}}) {
    EXPECT_EQ(device->newTextureWithDescriptor(refused), nullptr);
  }
}

// Textures and devices a host derives are objects of those kinds; the
// platform's calls still make caches only for its own devices.
class HostDevice final : public MTLDevice {
 public:
  // The descriptor is ignored. The new texture starts with one reference, which passes to the
  // caller to adopt.
  MTLTexture* newTextureWithDescriptor(const MTLTextureDescriptor&) noexcept override {
    return new HostTexture;
  }
};

TEST_F(MetalTest, HostTexturesAndDevicesAreObjectsOfTheirKind) {
  auto device = CFRef<MTLDevice>::adopt(new HostDevice);
  auto texture = CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({MTLPixelFormatBGRA8Unorm, 1, 1}));
  EXPECT_EQ(CFGetTypeID(texture.get()), MTLTextureGetTypeID());
  EXPECT_NE(CFGetTypeID(device.get()), kCFNotATypeID);
  EXPECT_NE(CFGetTypeID(device.get()), MTLTextureGetTypeID());
  // CFRetain returns the address it was given and raises the count from 1 to 2. The CFRelease
  // below undoes it; without that, the reset further down would not end the texture.
  EXPECT_EQ(CFRetain(texture.get()), texture.get());
  EXPECT_EQ(CFGetRetainCount(texture.get()), 2);
  CFRelease(texture.get());
  CFRef<CVMetalTextureCache> cache;
  EXPECT_EQ(
      CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, device.get(), nullptr, cache.outReference()),
      kCVReturnInvalidArgument);
  // The kind is read while the texture lives and its address is kept as a plain pointer. After the
  // last reference goes, the same address must answer as no object at all.
  const CFTypeID ended = CFGetTypeID(texture.get());
  const void* address = texture.get();
  texture.reset();
  EXPECT_EQ(ended, MTLTextureGetTypeID());
  EXPECT_EQ(CFGetTypeID(address), kCFNotATypeID);
}

}  // namespace
}  // namespace lunvaris::testing
