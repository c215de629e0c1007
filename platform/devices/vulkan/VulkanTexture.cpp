/*
 * Finds the Vulkan texture behind a host's MTLTexture and hands out its image description or its
 * memory. Both C functions go through VulkanTexture::at first, so a texture of another kind yields
 * null or 0. An export takes its descriptor and size from the image's DeviceMemory and its layout
 * from the image's handle.
 */
#include "platform/devices/vulkan/VulkanTexture.h"

#include <cstring>

#include "platform/devices/vulkan/image/DeviceMemory.h"

namespace lunvaris::platform::vulkan {

const VulkanTexture* VulkanTexture::at(const MTLTexture* texture) noexcept {
  // The cast gives null for a null pointer as well as for a MemoryTexture of another class, so
  // callers have one test to make.
  return dynamic_cast<const VulkanTexture*>(MemoryTexture::at(texture));
}

bool VulkanTexture::exportMemory(LunvarisExportedMemory& exported) const noexcept {
  const DeviceMemory* memory = image_.deviceMemory();
  if (memory == nullptr) return false;
  // This is the last step that can fail, and it comes before any field is written, so a false
  // return leaves `exported` as it was.
  const int fd = memory->exportFd();
  if (fd < 0) return false;
  const LunvarisVulkanImage& image = image_.handle();
  exported.fd = fd;
  exported.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
  exported.size = memory->size();
  exported.offset = image.memoryOffset;
  exported.rowPitch = image.rowPitch;
  exported.width = image.extent.width;
  exported.height = image.extent.height;
  exported.format = image.format;
  std::memcpy(exported.deviceUUID, memory->device().deviceUUID(), VK_UUID_SIZE);
  std::memcpy(exported.driverUUID, memory->device().driverUUID(), VK_UUID_SIZE);
  return true;
}

}  // namespace lunvaris::platform::vulkan

const LunvarisVulkanImage* MTLTextureGetVulkanImage(const MTLTexture* texture) {
  const auto* vulkanTexture = lunvaris::platform::vulkan::VulkanTexture::at(texture);
  return vulkanTexture == nullptr ? nullptr : &vulkanTexture->vulkanImage();
}

int MTLTextureExportMemory(const MTLTexture* texture, LunvarisExportedMemory* exported) {
  // The caller sets `version` before the call; a struct left zeroed is refused.
  if (exported == nullptr || exported->version < 1) return 0;
  const auto* vulkanTexture = lunvaris::platform::vulkan::VulkanTexture::at(texture);
  if (vulkanTexture == nullptr || !vulkanTexture->exportMemory(*exported)) return 0;
  // A caller built against a later header learns which fields were filled.
  if (exported->version > LUNVARIS_EXPORTED_MEMORY_VERSION)
    exported->version = LUNVARIS_EXPORTED_MEMORY_VERSION;
  return 1;
}
