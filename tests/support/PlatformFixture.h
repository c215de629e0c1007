#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/Metal.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/CapturedOutput.h"

namespace lunvaris::testing {

inline CFIndex liveObjectCount() {
  CFIndex total = 0;
  for (std::size_t kind = 1; kind <= kObjectKindCount; ++kind) {
    total += liveObjectCountForTesting(static_cast<ObjectKind>(kind));
  }
  return total;
}

// The kind of device the suite runs on, from LUNVARIS_TEST_DEVICE (software or
// vulkan; CTest runs the suite once with each); unset, what the machine picks.
inline std::optional<DeviceKind> deviceKindUnderTest() {
  const char* kind = std::getenv("LUNVARIS_TEST_DEVICE");
  if (kind == nullptr) return std::nullopt;
  return std::string_view(kind) == "vulkan" ? DeviceKind::Vulkan : DeviceKind::Software;
}

// Whether this machine has a Vulkan device that can view pixel buffers; asked once.
inline bool vulkanDeviceAvailable() {
  static const bool available = [] {
    forceDeviceKindForTesting(DeviceKind::Vulkan);
    const auto device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
    resetPlatformForTesting();
    return static_cast<bool>(device);
  }();
  return available;
}

// Every test starts and ends with no faults and no platform object alive, so
// each one also proves that what it made was let go. On the Vulkan device a
// test is skipped where the machine has none, unless LUNVARIS_TEST_REQUIRE_VULKAN
// is set (as CI does): then it fails.
class PlatformFixture : public ::testing::Test {
 protected:
  void SetUp() override { runOn(deviceKindUnderTest()); }
  void runOn(std::optional<DeviceKind> kind) {
    ASSERT_EQ(liveObjectCount(), 0);
    if (kind == DeviceKind::Vulkan && !vulkanDeviceAvailable()) {
      if (std::getenv("LUNVARIS_TEST_REQUIRE_VULKAN") != nullptr)
        FAIL() << "this machine has no Vulkan device";
      GTEST_SKIP() << "this machine has no Vulkan device that can view pixel buffers";
    }
    if (kind) forceDeviceKindForTesting(*kind);
  }
  void TearDown() override {
    resetPlatformForTesting();
    EXPECT_EQ(liveObjectCount(), 0) << "platform objects outlived the test";
  }
};

inline std::vector<CFTypeRef> releasedObjects(const std::vector<PlatformEvent>& log) {
  std::vector<CFTypeRef> released;
  for (const PlatformEvent& event : log) {
    if (event.kind == PlatformEvent::Kind::Release) released.push_back(event.object);
  }
  return released;
}

// Runs `body` with the buffer locked and its base address.
template <typename Body>
void withLockedBuffer(CVPixelBufferRef buffer, Body&& body) {
  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  ASSERT_NE(base, nullptr);
  body(base, CVPixelBufferGetBytesPerRow(buffer));
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

// How many bytes of the buffer's rows, padding included, are not zero.
inline std::size_t nonZeroBytes(CVPixelBufferRef buffer) {
  std::size_t count = 0;
  withLockedBuffer(buffer, [&](std::uint8_t* base, std::size_t bytesPerRow) {
    const std::size_t size = bytesPerRow * CVPixelBufferGetHeight(buffer);
    for (std::size_t i = 0; i < size; ++i) count += base[i] != 0;
  });
  return count;
}

// A byte that differs for every position of a texel, so misplaced bytes show.
inline std::uint8_t patternByte(std::size_t x, std::size_t y, std::size_t channel) {
  return static_cast<std::uint8_t>(x * 7 + y * 13 + channel * 61 + 1);
}

}  // namespace lunvaris::testing
