// An example host with an OpenGL ES renderer: it makes a render target, hands
// the published address to the renderer, which imports the texture's memory
// through EGL's surfaceless platform and draws a picture into it, then reads
// the pixels back, checks every one of them and writes gl-drawn.png; then it
// fills the target and lets the renderer sample the texture.

#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/ExampleHost.h"
#include "examples/GlRenderer.h"
#include "examples/GlScene.h"

namespace {

// What GL samples after the fill: opaque blue, R G B A = 00 00 FF FF.
bool opaqueBlueEverywhere(const std::vector<std::uint8_t>& rgba, std::size_t pixels) {
  if (rgba.size() != pixels * 4) return false;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    if (rgba[i] != 0x00 || rgba[i + 1] != 0x00 || rgba[i + 2] != 0xFF || rgba[i + 3] != 0xFF) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions options;
  if (!readExampleOptions(argc, argv, options)) return 2;
  const auto width = static_cast<std::size_t>(options.width);
  const auto height = static_cast<std::size_t>(options.height);
  LunvarisTexture target(options.width, options.height);
  const auto* texture = reinterpret_cast<const MTLTexture*>(target.metalTextureAddress());
  LunvarisExportedMemory exported{};
  exported.version = LUNVARIS_EXPORTED_MEMORY_VERSION;
  if (target.metalTextureAddress() == LunvarisTexture::kNoAddress ||
      MTLTextureExportMemory(texture, &exported) == 0) {
    std::printf(
        "no GL drawing here: this machine has no Vulkan device that exports the texture's memory,\n"
        "so there is nothing GL can import\n");
    return 0;
  }
  close(exported.fd);  // only asked to know; the renderer asks for its own

  std::string error;
  const auto renderer = GlRenderer::make(GlRenderer::Api::OpenGLES32, error);
  if (renderer == nullptr || !renderer->importTexture(texture, error)) {
    std::fprintf(stderr, "the GL renderer cannot start: %s\n", error.c_str());
    return 1;
  }
  renderer->drawScene();
  const CFRef<const CFData> rgba = target.getTextureBytes();
  GlScene::Check check;
  if (rgba && static_cast<std::size_t>(CFDataGetLength(rgba.get())) == width * height * 4) {
    check = GlScene::check(CFDataGetBytePtr(rgba.get()), width, height);
  }
  const bool drawn = check.exact && check.pixels[0] > 0 && check.pixels[1] > 0 && check.pixels[2] > 0 &&
                     check.pixels[3] > 0 && renderer->error() == GL_NO_ERROR;
  const std::filesystem::path picture = options.output / "gl-drawn.png";
  const bool written = writePng(picture, rgba, width, height);

  target.fillColor();
  std::vector<std::uint8_t> sampled;
  const bool copied = renderer->sampleTexture(sampled, error);
  if (!copied) std::fprintf(stderr, "sampling the texture failed: %s\n", error.c_str());
  const bool filled = copied && opaqueBlueEverywhere(sampled, width * height);

  std::printf("render target   %" PRId64 " x %" PRId64 ", rows %" PRIu64 " bytes apart\n", options.width,
              options.height, exported.rowPitch);
  std::printf("drawn by        OpenGL ES through EGL (surfaceless): %s\n", renderer->description().c_str());
  std::printf("into            the Vulkan device's own memory, imported with GL_EXT_memory_object_fd\n");
  std::printf("picture check   %s (%zu clear, %zu red, %zu green, %zu blue)\n", verdict(drawn),
              check.pixels[0], check.pixels[1], check.pixels[2], check.pixels[3]);
  std::printf("fill check      %s (GL samples opaque blue everywhere)\n", verdict(filled));
  std::printf("picture         %s%s\n", picture.c_str(), written ? "" : " (not written)");
  return drawn && filled && written ? 0 : 1;
}
