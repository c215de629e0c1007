// Leaks a read-back of a target that a GL renderer drew into on purpose: the
// sanitizer run must report it, whatever it does to keep Mesa's Vulkan and GL
// drivers from reading as leaks.

#include <string>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/GlRenderer.h"

int main() {
  LunvarisTexture target(64, 64);
  std::string error;
  {
    const auto renderer = GlRenderer::make(GlRenderer::Api::OpenGLES32, error);
    if (renderer == nullptr || !renderer->importTexture(target.metalTexture(), error)) return 3;
    renderer->drawScene();
  }
  [[maybe_unused]] const CFData* leaked = target.getTextureBytes().leak();
  return 0;
}
