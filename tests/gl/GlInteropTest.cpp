// OpenGL and OpenGL ES renderers drawing into the texture through the memory
// the Vulkan device exports: the example's renderer, on EGL's surfaceless
// platform, with both APIs, at sizes with padded rows and odd heights.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/GlRenderer.h"
#include "examples/GlScene.h"
#include "tests/support/ObjectsOfEveryKind.h"
#include "tests/support/PlatformFixture.h"

namespace lunvaris::testing {
namespace {

constexpr std::uint8_t kPaddingByte = 0xEE;

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

struct Case {
  GlRenderer::Api api;
  std::int64_t width;
  std::int64_t height;
  friend void PrintTo(const Case& c, std::ostream* out) {
    *out << (c.api == GlRenderer::Api::OpenGLES32 ? "GLES32_" : "GL45Core_") << c.width << "x" << c.height;
  }
};

class GLDrawsIntoTheTexture : public PlatformFixture, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override { runOn(DeviceKind::Vulkan); }
};

// What GL draws is what the host reads, orientation and colour included; the
// rows' padding stays as it was; what the host fills is what GL samples.
TEST_P(GLDrawsIntoTheTexture, HostReadsEveryPixelItDrewAndItSamplesTheFill) {
  const auto [api, width, height] = GetParam();
  LunvarisTexture target(width, height);
  ASSERT_NE(target.metalTextureAddress(), LunvarisTexture::kNoAddress);
  std::string error;
  const auto renderer = GlRenderer::make(api, error);
  ASSERT_NE(renderer, nullptr) << error;
  ASSERT_TRUE(
      renderer->importTexture(reinterpret_cast<const MTLTexture*>(target.metalTextureAddress()), error))
      << error;
  withLockedBuffer(target.pixelBuffer(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
    for (std::int64_t y = 0; y < height; ++y) {
      std::memset(base + y * bytesPerRow + width * 4, kPaddingByte, bytesPerRow - width * 4);
    }
  });

  renderer->drawScene();
  EXPECT_EQ(renderer->error(), static_cast<GLenum>(GL_NO_ERROR));
  const CFRef<const CFData> rgba = target.getTextureBytes();
  ASSERT_TRUE(rgba);
  ASSERT_EQ(CFDataGetLength(rgba.get()), width * height * 4);
  const GlScene::Check check = GlScene::check(CFDataGetBytePtr(rgba.get()), width, height);
  EXPECT_TRUE(check.exact);
  // Where the picture is large enough for every shape, each shows.
  if (width >= 17 && height >= 5) {
    for (std::size_t count : check.pixels) EXPECT_GT(count, 0u);
  }
  // The pixel buffer's own memory holds the same, as B, G, R, A.
  withLockedBuffer(target.pixelBuffer(), [&](std::uint8_t* base, std::size_t bytesPerRow) {
    bool same = true;
    bool padding = true;
    const UInt8* expected = CFDataGetBytePtr(rgba.get());
    for (std::int64_t y = 0; y < height; ++y) {
      const std::uint8_t* row = base + y * bytesPerRow;
      for (std::int64_t x = 0; x < width; ++x) {
        const UInt8* pixel = expected + (y * width + x) * 4;
        same &= row[x * 4] == pixel[2] && row[x * 4 + 1] == pixel[1] && row[x * 4 + 2] == pixel[0] &&
                row[x * 4 + 3] == pixel[3];
      }
      for (std::size_t i = width * 4; i < bytesPerRow; ++i) padding &= row[i] == kPaddingByte;
    }
    EXPECT_TRUE(same) << "the read-back differs from the buffer's memory";
    EXPECT_TRUE(padding) << "GL wrote outside the rows";
  });

  target.fillColor();
  std::vector<std::uint8_t> sampled;
  ASSERT_TRUE(renderer->sampleTexture(sampled, error)) << error;
  ASSERT_EQ(sampled.size(), static_cast<std::size_t>(width * height * 4));
  std::size_t blue = 0;
  for (std::size_t i = 0; i < sampled.size(); i += 4) {
    blue += std::memcmp(&sampled[i], "\x00\x00\xFF\xFF", 4) == 0;
  }
  EXPECT_EQ(blue, static_cast<std::size_t>(width * height)) << "GL does not see the fill everywhere";
}

INSTANTIATE_TEST_SUITE_P(
    SizesOnBothApis, GLDrawsIntoTheTexture,
    ::testing::Values(Case{GlRenderer::Api::OpenGLES32, 1, 1}, Case{GlRenderer::Api::OpenGLES32, 17, 5},
                      Case{GlRenderer::Api::OpenGLES32, 852, 7}, Case{GlRenderer::Api::OpenGLES32, 300, 200},
                      Case{GlRenderer::Api::OpenGLES32, 4097, 33}, Case{GlRenderer::Api::OpenGL45Core, 1, 1},
                      Case{GlRenderer::Api::OpenGL45Core, 17, 5}, Case{GlRenderer::Api::OpenGL45Core, 852, 7},
                      Case{GlRenderer::Api::OpenGL45Core, 300, 200},
                      Case{GlRenderer::Api::OpenGL45Core, 4097, 33}));

class GLExportTest : public PlatformFixture {};

// What the export gives is the texture's and the pixel buffer's, and each
// call gives a descriptor of its own that the caller owns.
TEST_F(GLExportTest, ExportDescribesTheTextureWithANewDescriptorEachTime) {
  runOn(DeviceKind::Vulkan);
  LunvarisTexture target(852, 7);
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage(target.metalTexture());
  ASSERT_NE(image, nullptr);
  LunvarisExportedMemory first{};
  LunvarisExportedMemory second{};
  first.version = second.version = LUNVARIS_EXPORTED_MEMORY_VERSION;
  ASSERT_EQ(MTLTextureExportMemory(target.metalTexture(), &first), 1);
  ASSERT_EQ(
      MTLTextureExportMemory(reinterpret_cast<const MTLTexture*>(target.metalTextureAddress()), &second), 1);
  EXPECT_NE(first.fd, second.fd);
  for (const int fd : {first.fd, second.fd}) {
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a child the host starts would inherit it";
    close(fd);
  }
  EXPECT_EQ(first.handleType, VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT);
  EXPECT_EQ(first.size, image->allocationSize);
  EXPECT_EQ(first.offset, image->memoryOffset);
  EXPECT_EQ(first.rowPitch, CVPixelBufferGetBytesPerRow(target.pixelBuffer()));
  EXPECT_EQ(first.rowPitch % 64, 0u);
  EXPECT_EQ(first.width, 852u);
  EXPECT_EQ(first.height, 7u);
  EXPECT_EQ(first.format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(std::memcmp(first.deviceUUID, second.deviceUUID, VK_UUID_SIZE), 0);
  // The device's own view of the memory the buffer's bytes are.
  withLockedBuffer(target.pixelBuffer(), [&](std::uint8_t* base, std::size_t) {
    EXPECT_EQ(image->hostPointer, static_cast<void*>(base));
  });
  EXPECT_EQ(first.version, LUNVARIS_EXPORTED_MEMORY_VERSION) << "the version it filled";

  // A caller built against a later header learns which version was filled.
  struct LaterRecord {
    LunvarisExportedMemory known;
    std::uint64_t fieldOfALaterVersion;
  } later{};
  later.known.version = LUNVARIS_EXPORTED_MEMORY_VERSION + 1;
  later.fieldOfALaterVersion = 0x5A5A;
  ASSERT_EQ(MTLTextureExportMemory(target.metalTexture(), &later.known), 1);
  close(later.known.fd);
  EXPECT_EQ(later.known.version, LUNVARIS_EXPORTED_MEMORY_VERSION);
  EXPECT_EQ(later.known.width, 852u);
  EXPECT_EQ(later.fieldOfALaterVersion, 0x5A5Au) << "nothing past the fields it knows";
}

// Where the texture's memory is not the device's own, nothing is exported and
// no descriptor is made: a texture of the software device, a host's own, one
// over memory the device imported, one that has ended, and calls without a
// texture, without a record or with a record of no version.
TEST_F(GLExportTest, NothingIsExportedForATextureWithoutMemoryOfTheDevicesOwn) {
  runOn(DeviceKind::Vulkan);
  struct Refusal {
    const char* name;
    std::optional<DeviceKind> device;
    bool exactSurfaceMemory;
  };
  // The library's memory checks keep their files open from the first target on.
  { const LunvarisTexture first(1, 1); }
  const std::size_t descriptorsBefore = openDescriptors();
  const auto refused = [&](const MTLTexture* texture, std::uint32_t version, const char* name) {
    LunvarisExportedMemory exported{};
    exported.version = version;
    exported.fd = -7;
    EXPECT_EQ(MTLTextureExportMemory(texture, &exported), 0) << name;
    EXPECT_EQ(exported.fd, -7) << name;
  };

  {
    // Memory of exactly the rows is a memory file, which the device imports.
    setExactSurfaceMemoryForTesting(true);
    LunvarisTexture imported(1024, 4);
    setExactSurfaceMemoryForTesting(false);
    ASSERT_NE(MTLTextureGetVulkanImage(imported.metalTexture()), nullptr);
    refused(imported.metalTexture(), LUNVARIS_EXPORTED_MEMORY_VERSION, "over imported memory");
  }
  const auto hostTexture = CFRef<MTLTexture>::adopt(new HostTexture);
  refused(hostTexture.get(), LUNVARIS_EXPORTED_MEMORY_VERSION, "a host's own texture");
  refused(nullptr, LUNVARIS_EXPORTED_MEMORY_VERSION, "no texture");
  {
    LunvarisTexture target(3, 3);
    refused(target.metalTexture(), 0, "a record of no version");
    EXPECT_EQ(MTLTextureExportMemory(target.metalTexture(), nullptr), 0);
  }
  std::int64_t ended = LunvarisTexture::kNoAddress;
  {
    const LunvarisTexture target(3, 3);
    ended = target.metalTextureAddress();
  }
  refused(reinterpret_cast<const MTLTexture*>(ended), LUNVARIS_EXPORTED_MEMORY_VERSION, "an ended texture");
  resetPlatformForTesting();

  forceDeviceKindForTesting(DeviceKind::Software);
  {
    LunvarisTexture software(64, 64);
    ASSERT_NE(software.metalTextureAddress(), LunvarisTexture::kNoAddress);
    refused(software.metalTexture(), LUNVARIS_EXPORTED_MEMORY_VERSION, "the software device's");
  }
  EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a refusal made a descriptor";
}

// A GL renderer told of a texture it cannot import says so, and draws nothing.
TEST_F(GLExportTest, RendererRefusesATextureOfTheSoftwareDevice) {
  runOn(DeviceKind::Software);
  LunvarisTexture target(16, 16);
  std::string error;
  const auto renderer = GlRenderer::make(GlRenderer::Api::OpenGLES32, error);
  ASSERT_NE(renderer, nullptr) << error;
  EXPECT_FALSE(renderer->importTexture(target.metalTexture(), error));
  EXPECT_EQ(error, "the texture has no memory to export");
}

}  // namespace
}  // namespace lunvaris::testing
