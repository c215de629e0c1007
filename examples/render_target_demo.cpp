// An example host: makes a render target, lets a "renderer" that knows only the
// published address draw into it through the texture's own calls
// (replaceRegion), reads it back, fills it, and saves both pictures as PNG
// files. vulkan_triangle_demo.cpp draws through Vulkan instead.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/ExampleHost.h"
#include "examples/TestPattern.h"

namespace {

// What a renderer outside the library does: it has only the address, turns it
// back into the texture and writes texels in the texture's BGRA order.
void drawTestPattern(std::int64_t address) {
  // The address is the texture pointer held in an integer, so the casts give the same pointer
  // back. No reference is taken, so the caller's render target has to stay alive until this
  // function returns.
  auto* texture = reinterpret_cast<MTLTexture*>(static_cast<std::intptr_t>(address));
  const std::size_t width = texture->width();
  const std::size_t height = texture->height();
  std::vector<std::uint8_t> texels(width * height * 4);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const auto [red, green, blue, alpha] = testPatternPixel(x, y, width, height);
      // Rows follow each other without padding: in a picture 4 wide, the texel at x 1, y 2 starts
      // at byte (2 * 4 + 1) * 4 = 36.
      std::uint8_t* texel = &texels[(y * width + x) * 4];
      texel[0] = blue;
      texel[1] = green;
      texel[2] = red;
      texel[3] = alpha;
    }
  }
  texture->replaceRegion(MTLRegionMake2D(0, 0, width, height), 0, texels.data(), width * 4);
}

// Compares tightly packed RGBA bytes with what expected(x, y) gives, and stops at the first pixel
// that differs.
template <typename ExpectedPixel>
bool everyPixelIs(const CFRef<const CFData>& rgba, std::size_t width, std::size_t height,
                  ExpectedPixel expected) {
  // The loops below read width * height * 4 bytes with no further check, so missing data or
  // another length has to end here.
  if (!rgba || static_cast<std::size_t>(CFDataGetLength(rgba.get())) != width * height * 4) return false;
  const UInt8* bytes = CFDataGetBytePtr(rgba.get());
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 4> pixel = expected(x, y);
      if (std::memcmp(bytes + (y * width + x) * 4, pixel.data(), 4) != 0) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions options;
  if (!readExampleOptions(argc, argv, options)) return 2;

  LunvarisTexture target(options.width, options.height);
  const std::int64_t address = target.metalTextureAddress();
  // A width or height of zero or below makes no target, so past this check the casts to size_t
  // cannot wrap.
  if (address == LunvarisTexture::kNoAddress) {
    std::fprintf(stderr, "no render target of %" PRId64 " x %" PRId64 " could be made\n", options.width,
                 options.height);
    return 1;
  }
  const auto width = static_cast<std::size_t>(options.width);
  const auto height = static_cast<std::size_t>(options.height);
  // Read now because destroyTexture below lets go of the pixel buffer, and the report comes after
  // it.
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(target.pixelBuffer());

  // Only chooses the wording of the report; the drawing and the checks are the same on both
  // devices.
  const bool vulkanImage = MTLTextureGetVulkanImage(reinterpret_cast<const MTLTexture*>(address)) != nullptr;
  drawTestPattern(address);
  // Checked and saved before fillColor, which overwrites the same pixels.
  const CFRef<const CFData> drawn = target.getTextureBytes();
  const bool patternRead = everyPixelIs(drawn, width, height, [&](std::size_t x, std::size_t y) {
    return testPatternPixel(x, y, width, height);
  });
  const std::filesystem::path patternPath = options.output / "pattern.png";
  const bool patternWritten = writePng(patternPath, drawn, width, height);

  target.fillColor();
  const CFRef<const CFData> filled = target.getTextureBytes();
  // The fill stores B G R A = FF 00 00 FF; the read-back exchanges bytes 0 and 2, which gives 00
  // 00 FF FF.
  const bool fillRead = everyPixelIs(filled, width, height, [](std::size_t, std::size_t) {
    return std::array<std::uint8_t, 4>{0x00, 0x00, 0xFF, 0xFF};
  });
  const std::filesystem::path filledPath = options.output / "filled.png";
  const bool filledWritten = writePng(filledPath, filled, width, height);

  target.destroyTexture();

  std::printf("render target   %zu x %zu, %zu bytes per row\n", width, height, bytesPerRow);
  std::printf("texture address 0x%" PRIx64 ", %s\n", static_cast<std::uint64_t>(address),
              vulkanImage ? "a Vulkan image (see vulkan_triangle_demo)" : "on the software device");
  std::printf("pattern check   %s (read back as drawn)\n", verdict(patternRead));
  std::printf("fill check      %s (every pixel 00 00 FF FF)\n", verdict(fillRead));
  std::printf("pictures        %s%s\n                %s%s\n", patternPath.c_str(),
              patternWritten ? "" : " (not written)", filledPath.c_str(),
              filledWritten ? "" : " (not written)");
  // One failed check or unwritten picture is enough for exit status 1; options that could not be
  // read gave 2 earlier.
  return patternRead && fillRead && patternWritten && filledWritten ? 0 : 1;
}
