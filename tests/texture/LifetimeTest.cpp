// Accessors and end of life: what the fields own and when they let go.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/ObjectsOfEveryKind.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

using LifetimeTest = PlatformFixture;

// Both calls return a reference that the caller owns, and adopt takes it over without retaining
// again. The texture therefore comes back with a retain count of 1, which the counts in the tests
// below build on.
CFRef<MTLTexture> makeOwnTexture(MTLPixelFormat format = MTLPixelFormatBGRA8Unorm) {
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  return CFRef<MTLTexture>::adopt(device->newTextureWithDescriptor({format, 2, 2}));
}

// The address is a number of its own, not derived from the texture field: replacing or clearing
// the texture leaves the published value behind.
TEST_F(LifetimeTest, StoringATextureLeavesTheAddressAsItWas) {
  LunvarisTexture texture(2, 2);
  const std::int64_t published = texture.metalTextureAddress();
  const CFRef<MTLTexture> other = makeOwnTexture();
  texture.setMetalTexture(other.get());
  EXPECT_EQ(texture.metalTexture(), other.get());
  EXPECT_EQ(texture.metalTextureAddress(), published);
  texture.setMetalTexture(nullptr);
  EXPECT_EQ(texture.metalTextureAddress(), published);
}

TEST_F(LifetimeTest, AddressKeepsAnyValueAndChangesNothingElse) {
  LunvarisTexture texture(2, 2);
  MTLTexture* const held = texture.metalTexture();
  for (const std::int64_t value :
       {std::int64_t{-1}, std::int64_t{0}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    texture.setMetalTextureAddress(value);
    EXPECT_EQ(texture.metalTextureAddress(), value);
    // Even extreme values are stored as plain numbers and never followed, so the texture held
    // stays the same.
    EXPECT_EQ(texture.metalTexture(), held);
  }
  texture.setMetalTextureAddress(10);
  // The modifier gives access to the stored value in place, so 10 plus 5 must be visible through
  // the getter as 15.
  texture.modifyMetalTextureAddress() += 5;
  EXPECT_EQ(texture.metalTextureAddress(), 15);
}

// A field that was given an address holding no platform object took no
// reference, so it drops none, even on an object that took the address since.
TEST_F(LifetimeTest, AnAddressStoredBeforeItHeldAnObjectIsNeverDropped) {
  // Raw bytes with the size and alignment of a texture but no object in them yet, so the setter
  // meets an address that it cannot retain.
  alignas(HostTexture) unsigned char storage[sizeof(HostTexture)];
  LunvarisTexture texture;
  texture.setMetalTexture(reinterpret_cast<MTLTexture*>(storage));
  EXPECT_EQ(static_cast<const void*>(texture.metalTexture()), storage);
  // Builds a real object at the address already stored. Its count starts at 1 and must still be 1
  // after destroyTexture(), which clears the field without a release.
  auto* later = new (storage) HostTexture;
  texture.destroyTexture();
  EXPECT_EQ(texture.metalTexture(), nullptr);
  EXPECT_EQ(CFGetRetainCount(later), 1);
  // The object lives in a local array, so it is ended by an explicit destructor call and not by
  // delete.
  later->~HostTexture();
}

TEST_F(LifetimeTest, StoringAReferenceRetainsTheNewObjectAndDropsTheOld) {
  LunvarisTexture texture;
  const CFRef<MTLTexture> first = makeOwnTexture();
  const CFRef<MTLTexture> second = makeOwnTexture();

  texture.setMetalTexture(first.get());
  // One reference belongs to the local CFRef and one to the field.
  EXPECT_EQ(CFGetRetainCount(first.get()), 2);
  texture.setMetalTexture(first.get());  // the same object again
  EXPECT_EQ(CFGetRetainCount(first.get()), 2);
  texture.setMetalTexture(second.get());
  EXPECT_EQ(CFGetRetainCount(first.get()), 1);
  EXPECT_EQ(CFGetRetainCount(second.get()), 2);
  texture.setMetalTexture(nullptr);
  EXPECT_EQ(CFGetRetainCount(second.get()), 1);

  // Every reference field follows the same rule; the device shows it for the rest.
  auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  texture.setMetalDevice(device.get());
  EXPECT_EQ(CFGetRetainCount(device.get()), 2);
  // Hands the field its own value. The retain and the release must balance, so the count stays at
  // 2.
  texture.setMetalDevice(texture.metalDevice());
  EXPECT_EQ(CFGetRetainCount(device.get()), 2);
  texture.setMetalDevice(nullptr);
  EXPECT_EQ(CFGetRetainCount(device.get()), 1);
}

// A way to reach some state, with the number of object fields that are not null in it.
struct State {
  const char* name;
  std::function<std::unique_ptr<LunvarisTexture>()> make;
  std::size_t held;
  friend void PrintTo(const State& value, std::ostream* out) { *out << value.name; }
};

class EndOfLife : public PlatformFixture, public ::testing::WithParamInterface<State> {};

TEST_P(EndOfLife, DropsEveryHeldReferenceOnceInDeclarationOrder) {
  const State& state = GetParam();
  std::unique_ptr<LunvarisTexture> texture;
  // Captured only to keep the lines of the failing states out of the test's output.
  capturedStdout([&] { texture = state.make(); });
  std::vector<CFTypeRef> expected;
  // The pointers are collected before the end because the fields cannot be read afterwards. The
  // list's order is the order in which the releases are expected, so it must follow the fields'
  // declaration order.
  for (CFTypeRef field : {CFTypeRef{texture->pixelBuffer()}, CFTypeRef{texture->pixelBufferAttrs()},
                          CFTypeRef{texture->cvMetalTextureCache()}, CFTypeRef{texture->metalDevice()},
                          CFTypeRef{texture->cvMetalTexture()}, CFTypeRef{texture->metalTexture()}}) {
    if (field != nullptr) expected.push_back(field);
  }
  EXPECT_EQ(expected.size(), state.held);

  // Logging starts after creation, so only releases made while the target ends are recorded.
  // Comparing whole vectors then catches a missing, repeated or misplaced release.
  startPlatformLogForTesting();
  texture.reset();
  const std::vector<PlatformEvent> log = takePlatformLogForTesting();
  EXPECT_EQ(releasedObjects(log), expected);
  EXPECT_EQ(liveObjectCount(), 0);
}

// Returns a factory that copies its arguments. The fault is armed when the test calls it, not when
// the parameter list is built, which happens before the tests run.
std::function<std::unique_ptr<LunvarisTexture>()> creating(std::int64_t width, std::int64_t height,
                                                           std::function<void()> fault = nullptr) {
  return [=] {
    if (fault) fault();
    return std::make_unique<LunvarisTexture>(width, height);
  };
}

// The attribute record counts in each state. BufferFailed adds the device, CacheFailed adds the
// buffer but has no device, and TextureFailed has record, device, buffer and cache, which makes 4.
INSTANTIATE_TEST_SUITE_P(
    States, EndOfLife,
    ::testing::Values(State{"Empty", [] { return std::make_unique<LunvarisTexture>(); }, 1},
                      State{"Ready", creating(4, 4), 6}, State{"BufferFailed", creating(0, 4), 2},
                      State{"CacheFailed", creating(4, 4, [] { setDefaultDeviceAbsentForTesting(true); }), 2},
                      State{"TextureFailed", creating(16385, 1), 4},
                      State{"TornDown",
                            [] {
                              auto texture = std::make_unique<LunvarisTexture>(4, 4);
                              // Drops five of the six references and keeps the record, so the
                              // destructor has just that one left to release.
                              texture->destroyTexture();
                              return texture;
                            },
                            1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvaris::testing
