// An example host with a real Vulkan renderer: it makes a render target, hands
// the published address to the renderer, which clears the texture and draws a
// triangle with shaders, then reads the pixels back and checks every one of
// them; then it fills the target and lets the renderer read the texture
// through the device. It does this twice: with the renderer on the library's
// own VkDevice and queue, and with a VkInstance and VkDevice of the renderer's
// own that import the pixel memory.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "examples/ExampleHost.h"
#include "examples/TriangleScene.h"
#include "examples/VulkanRenderer.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"

namespace {

constexpr std::uint8_t kPaddingByte = 0xEE;

// Marks every row's padding, which no renderer may write.
void markPadding(const LunvarisTexture& target, std::size_t width) {
  CVPixelBufferRef buffer = target.pixelBuffer();
  CVPixelBufferLockBaseAddress(buffer, 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(buffer);
  for (std::size_t y = 0; y < CVPixelBufferGetHeight(buffer); ++y) {
    std::memset(base + y * bytesPerRow + width * 4, kPaddingByte, bytesPerRow - width * 4);
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

bool paddingUntouched(const LunvarisTexture& target, std::size_t width) {
  CVPixelBufferRef buffer = target.pixelBuffer();
  CVPixelBufferLockBaseAddress(buffer, 0);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(buffer);
  bool untouched = true;
  for (std::size_t y = 0; y < CVPixelBufferGetHeight(buffer); ++y) {
    for (std::size_t x = width * 4; x < bytesPerRow; ++x) untouched &= base[y * bytesPerRow + x] == kPaddingByte;
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  return untouched;
}

struct TriangleCheck {
  bool exact = false;  // every pixel away from the edges has its colour
  std::size_t triangle = 0;
  std::size_t clear = 0;
  std::size_t onEdges = 0;
};

// The read-back against the scene: pixels clearly inside the triangle carry its
// colour, pixels clearly outside the clear colour, and pixels on an edge one
// of the two.
TriangleCheck checkTriangle(const CFRef<const CFData>& rgba, std::size_t width, std::size_t height,
                            const TriangleScene& scene) {
  TriangleCheck check;
  if (!rgba || static_cast<std::size_t>(CFDataGetLength(rgba.get())) != width * height * 4) return check;
  const auto triangle = TriangleScene::bytes(scene.colour);
  const auto clear = TriangleScene::bytes(scene.clear);
  check.exact = true;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const UInt8* pixel = CFDataGetBytePtr(rgba.get()) + (y * width + x) * 4;
      const bool isTriangle = std::memcmp(pixel, triangle.data(), 4) == 0;
      const bool isClear = std::memcmp(pixel, clear.data(), 4) == 0;
      check.triangle += isTriangle;
      check.clear += isClear;
      switch (scene.coverage(x, y, width, height)) {
        case TriangleScene::Coverage::Inside:
          check.exact &= isTriangle;
          break;
        case TriangleScene::Coverage::Outside:
          check.exact &= isClear;
          break;
        case TriangleScene::Coverage::OnAnEdge:
          check.exact &= isTriangle || isClear;
          ++check.onEdges;
          break;
      }
    }
  }
  return check;
}

// The device's own view of the texture after a fill: opaque blue, B G R A = FF 00 00 FF.
bool deviceSeesTheFill(const std::vector<std::uint8_t>& texels, std::size_t pixels) {
  if (texels.size() != pixels * 4) return false;
  for (std::size_t i = 0; i < texels.size(); i += 4) {
    if (std::memcmp(&texels[i], "\xFF\x00\x00\xFF", 4) != 0) return false;
  }
  return true;
}

// One whole run on a new target; true when every check passed.
bool run(VulkanRenderer::Device device, const ExampleOptions& options, const char* pictureName) {
  const auto width = static_cast<std::size_t>(options.width);
  const auto height = static_cast<std::size_t>(options.height);
  LunvarisTexture target(options.width, options.height);
  if (target.metalTextureAddress() == LunvarisTexture::kNoAddress) {
    std::fprintf(stderr, "no render target of %" PRId64 " x %" PRId64 " could be made\n", options.width,
                 options.height);
    return false;
  }
  std::string error;
  const auto renderer = VulkanRenderer::make(target.metalTextureAddress(), device, error);
  if (!renderer) {
    std::fprintf(stderr, "the renderer cannot start: %s\n", error.c_str());
    return false;
  }
  markPadding(target, width);

  const bool drawn = renderer->draw(kTriangleScene, error);
  if (!drawn) std::fprintf(stderr, "drawing failed: %s\n", error.c_str());
  const CFRef<const CFData> rgba = target.getTextureBytes();
  const TriangleCheck check = checkTriangle(rgba, width, height, kTriangleScene);
  const bool padding = paddingUntouched(target, width);
  const std::filesystem::path picture = options.output / pictureName;
  const bool written = writePng(picture, rgba, width, height);

  target.fillColor();
  std::vector<std::uint8_t> texels;
  const bool copied = renderer->copy(texels, error);
  if (!copied) std::fprintf(stderr, "reading the texture through the device failed: %s\n", error.c_str());
  const bool filled = copied && deviceSeesTheFill(texels, width * height);

  std::printf("drawn by        %s\n", renderer->deviceName().c_str());
  std::printf("triangle check  %s (%zu triangle, %zu clear, %zu of them on an edge)\n",
              verdict(drawn && check.exact && check.triangle > 0 && check.clear > 0), check.triangle, check.clear,
              check.onEdges);
  std::printf("padding check   %s (no renderer write outside the rows)\n", verdict(padding));
  std::printf("fill check      %s (the device reads FF 00 00 FF everywhere)\n", verdict(filled));
  std::printf("picture         %s%s\n", picture.c_str(), written ? "" : " (not written)");
  return drawn && check.exact && check.triangle > 0 && check.clear > 0 && padding && filled && written;
}

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions options;
  if (!readExampleOptions(argc, argv, options)) return 2;
  {
    // Only a texture of the Vulkan device has an image a renderer can draw into.
    const LunvarisTexture probe(1, 1);
    if (MTLTextureGetVulkanImage(reinterpret_cast<const MTLTexture*>(probe.metalTextureAddress())) == nullptr) {
      std::printf("no Vulkan drawing here: this machine has no Vulkan device that can import host memory,\n"
                  "so the platform's software device makes the textures\n");
      return 0;
    }
  }
  std::printf("render target   %" PRId64 " x %" PRId64 "\n", options.width, options.height);
  const bool shared = run(VulkanRenderer::Device::Shared, options, "vulkan-triangle.png");
  const bool own = run(VulkanRenderer::Device::OwnDevice, options, "vulkan-triangle-own-device.png");
  return shared && own ? 0 : 1;
}
