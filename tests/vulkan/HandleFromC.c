/* The image handle's header as a C renderer includes it. */

#include "LunvarisTexture/platform/VulkanImage.h"

#include "tests/vulkan/HandleFromC.h"

uint64_t rowPitchSeenFromC(const void *texture) {
  const LunvarisVulkanImage *image = MTLTextureGetVulkanImage((const MTLTexture *)texture);
  return image != NULL && image->version >= 1 ? image->rowPitch : 0;
}
