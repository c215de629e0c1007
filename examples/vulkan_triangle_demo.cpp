// An example host with a real Vulkan renderer: it makes a render target, hands
// the published address to the renderer, which clears the texture and draws a
// triangle with shaders, then reads the pixels back into a picture; then it
// fills the target and lets the renderer read the texture through the device.
// It does this twice: with the renderer on the library's own VkDevice and
// queue, and with a VkInstance and VkDevice of the renderer's own that import
// the pixel memory. With --copy-mode the library's device takes its copy mode
// (an optimally tiled image that the library copies to and from the pixel
// buffer) and the triangle goes to vulkan-triangle-copy-mode.png, which must
// be the linear mode's picture pixel for pixel. The tests (tests/example/)
// check every pixel.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/ExampleHost.h"
#include "examples/TriangleScene.h"
#include "examples/VulkanRenderer.h"
#include "examples/VulkanRendering.h"
#include "platform/testing/PlatformTesting.h"

namespace {

// The device's own view of the texture after a fill: opaque blue, B G R A = FF 00 00 FF.
bool deviceSeesTheFill(const std::vector<std::uint8_t>& texels, std::size_t pixels) {
  if (texels.size() != pixels * 4) return false;
  for (std::size_t i = 0; i < texels.size(); i += 4) {
    if (std::memcmp(&texels[i], "\xFF\x00\x00\xFF", 4) != 0) return false;
  }
  return true;
}

bool inCopyMode(const LunvarisTexture& target) {
  const LunvarisVulkanImage* image =
      MTLTextureGetVulkanImage(reinterpret_cast<const MTLTexture*>(target.metalTextureAddress()));
  return image != nullptr && rendering::inCopyMode(*image);
}

// One whole run on a new target; true when it drew, wrote its picture and the
// device saw the fill, or when it is the own-device run in copy mode.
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
  // A device of the renderer's own imports the host memory, which a texture in
  // copy mode does not have: the renderer refuses it there, as it should.
  if (!renderer && device == VulkanRenderer::Device::OwnDevice && inCopyMode(target)) {
    std::printf("own device      not drawn: %s\n", error.c_str());
    return true;
  }
  if (!renderer) {
    std::fprintf(stderr, "the renderer cannot start: %s\n", error.c_str());
    return false;
  }

  const bool drawn = renderer->draw(kTriangleScene, error);
  if (!drawn) std::fprintf(stderr, "drawing failed: %s\n", error.c_str());
  const CFRef<const CFData> rgba = target.getTextureBytes();
  const std::filesystem::path picture = options.output / pictureName;
  const bool written = drawn && writePng(picture, rgba, width, height);

  target.fillColor();
  std::vector<std::uint8_t> texels;
  const bool copied = renderer->copy(texels, error);
  if (!copied) std::fprintf(stderr, "reading the texture through the device failed: %s\n", error.c_str());
  const bool filled = copied && deviceSeesTheFill(texels, width * height);

  std::printf("drawn by        %s\n", renderer->deviceName().c_str());
  std::printf("fill check      %s (the device reads FF 00 00 FF everywhere)\n", verdict(filled));
  std::printf("picture         %s%s\n", picture.c_str(), written ? "" : " (not written)");
  return drawn && filled && written;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  const auto copyModeFlag = std::find_if(arguments.begin(), arguments.end(), [](const char* argument) {
    return std::strcmp(argument, "--copy-mode") == 0;
  });
  const bool forceCopyMode = copyModeFlag != arguments.end();
  if (forceCopyMode) arguments.erase(copyModeFlag);
  ExampleOptions options;
  if (!readExampleOptions(static_cast<int>(arguments.size()), arguments.data(), options)) {
    std::fprintf(stderr, "       %s --copy-mode ... draws in the Vulkan device's copy mode\n", argv[0]);
    return 2;
  }
  // Before the first texture, which chooses the device. The testing hook shows
  // the copy mode only on a machine whose device takes the linear mode: a
  // device that needs the copy mode takes it by itself.
  if (forceCopyMode)
    lunvaris::testing::forceVulkanTextureModeForTesting(lunvaris::testing::VulkanTextureMode::Copy);
  bool copyMode = false;
  {
    // Only a texture of the Vulkan device has an image a renderer can draw into.
    const LunvarisTexture probe(1, 1);
    if (MTLTextureGetVulkanImage(reinterpret_cast<const MTLTexture*>(probe.metalTextureAddress())) ==
        nullptr) {
      std::printf(
          "no Vulkan drawing here: this machine has no Vulkan device that can import host memory%s,\n"
          "so the platform's software device makes the textures\n",
          forceCopyMode ? " and take the copy mode" : "");
      return 0;
    }
    copyMode = inCopyMode(probe);
  }
  if (forceCopyMode && !copyMode) {
    std::fprintf(stderr, "the Vulkan device did not take the copy mode\n");
    return 1;
  }
  std::printf("render target   %" PRId64 " x %" PRId64 "\n", options.width, options.height);
  std::printf("texture mode    %s\n", !copyMode       ? "linear"
                                      : forceCopyMode ? "copy (forced)"
                                                      : "copy (the device's choice)");
  const bool shared = run(VulkanRenderer::Device::Shared, options,
                          forceCopyMode ? "vulkan-triangle-copy-mode.png" : "vulkan-triangle.png");
  const bool own = run(VulkanRenderer::Device::OwnDevice, options, "vulkan-triangle-own-device.png");
  return shared && own ? 0 : 1;
}
