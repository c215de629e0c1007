// A host that says which kind of device the platform chose by itself, then
// checks that a render target works on it. Its standard output is exactly
// two lines: the choice, and the verdict.

#include <cstdio>
#include <cstring>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"

int main() {
  LunvarisTexture target(37, 23);
  const bool made = target.metalTextureAddress() != LunvarisTexture::kNoAddress;
  const bool vulkan = made && lunvaris::testing::deviceKindForTesting(target.metalDevice()) ==
                                  lunvaris::testing::DeviceKind::Vulkan;
  std::printf("device: %s\n", !made ? "none" : vulkan ? "vulkan" : "software");
  target.fillColor();
  const CFRef<const CFData> rgba = target.getTextureBytes();
  bool blue = CFDataGetLength(rgba.get()) == 37 * 23 * 4;
  for (CFIndex i = 0; blue && i < CFDataGetLength(rgba.get()); i += 4) {
    blue = std::memcmp(CFDataGetBytePtr(rgba.get()) + i, "\x00\x00\xFF\xFF", 4) == 0;
  }
  std::printf("target: %s\n", blue ? "works" : "BROKEN");
  return blue ? 0 : 1;
}
