// Leaks a read-back of a target on the machine's own device on purpose: the
// sanitizer run must report it, whatever it does to keep the Vulkan driver's
// memory from reading as leaks.

#include "LunvarisTexture/platform/VulkanImage.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"

int main() {
  LunvarisTexture target(64, 64);
  const bool vulkan = MTLTextureGetVulkanImage(target.metalTexture()) != nullptr;
  [[maybe_unused]] const CFData* leaked = target.getTextureBytes().leak();
  return vulkan ? 0 : 3;
}
