/* The image handle's header as a C renderer includes it. */

#include "tests/vulkan/HandleFromC.h"

#include <stddef.h>
#include <string.h>

#include "LunvarisTexture/platform/TexturePixels.h"
#include "LunvarisTexture/platform/VulkanImage.h"

/* The handle as a reader built against the first version of the header
 * declared it: version 2 only added fields after these. */
typedef struct Version1Handle {
  /* The version comes first, at offset 0, so a reader of any age can check it before it trusts a
     later field. */
  uint32_t version;
  uint32_t apiVersion;
  PFN_vkGetInstanceProcAddr getInstanceProcAddr;
  VkInstance instance;
  VkPhysicalDevice physicalDevice;
  VkDevice device;
  uint32_t queueFamilyIndex;
  VkQueue queue;
  void* queueLock;
  void (*lockQueue)(void* queueLock);
  void (*unlockQueue)(void* queueLock);
  VkImage image;
  VkImageView imageView;
  VkDeviceMemory memory;
  VkFormat format;
  VkExtent3D extent;
  VkImageTiling tiling;
  VkImageUsageFlags usage;
  VkImageLayout layout;
  VkDeviceSize rowPitch;
  void* hostPointer;
  VkDeviceSize allocationSize;
  VkExternalMemoryHandleTypeFlagBits handleType;
} Version1Handle;

/* Compares offsets at compile time, so a field moved in the current header stops the build and the
   message names it. Only the position is checked, not the type. The macro leaves out the closing
   semicolon, which each use supplies. */
#define SAME_PLACE(field) \
  _Static_assert(offsetof(Version1Handle, field) == offsetof(LunvarisVulkanImage, field), #field " moved")
SAME_PLACE(version);
SAME_PLACE(apiVersion);
SAME_PLACE(getInstanceProcAddr);
SAME_PLACE(instance);
SAME_PLACE(physicalDevice);
SAME_PLACE(device);
SAME_PLACE(queueFamilyIndex);
SAME_PLACE(queue);
SAME_PLACE(queueLock);
SAME_PLACE(lockQueue);
SAME_PLACE(unlockQueue);
SAME_PLACE(image);
SAME_PLACE(imageView);
SAME_PLACE(memory);
SAME_PLACE(format);
SAME_PLACE(extent);
SAME_PLACE(tiling);
SAME_PLACE(usage);
SAME_PLACE(layout);
SAME_PLACE(rowPitch);
SAME_PLACE(hostPointer);
SAME_PLACE(allocationSize);
SAME_PLACE(handleType);
/* With 64-bit pointers handleType sits at offset 160 and ends at 164, so the first added field may
   start at 164 or later; `<=` leaves room for padding. */
_Static_assert(offsetof(Version1Handle, handleType) + sizeof(VkExternalMemoryHandleTypeFlagBits) <=
                   offsetof(LunvarisVulkanImage, enabledInstanceExtensionCount),
               "version 2 starts after version 1");

uint64_t rowPitchSeenFromC(const void* texture) {
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage((const MTLTexture*)texture);
  return image != NULL && image->version >= 1 ? image->rowPitch : 0;
}

int version1ReaderSeesTheSameFromC(const void* texture) {
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage((const MTLTexture*)texture);
  if (image == NULL || image->version < 1) return 0;
  /* The same address read through the old declaration; the offset assertions above are what make
     the fields line up. */
  const Version1Handle* old = (const Version1Handle*)(const void*)image;
  return old->device == image->device && old->queue == image->queue && old->lockQueue == image->lockQueue &&
         old->image == image->image && old->memory == image->memory && old->format == image->format &&
         old->extent.width == image->extent.width && old->extent.height == image->extent.height &&
         old->rowPitch == image->rowPitch && old->hostPointer == image->hostPointer &&
         old->allocationSize == image->allocationSize && old->handleType == image->handleType;
}

int deviceExtensionSeenFromC(const void* texture, const char* name) {
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage((const MTLTexture*)texture);
  /* The extension list came with version 2, so the version is checked before the count or the
     array is read. */
  if (image == NULL || image->version < 2) return 0;
  for (uint32_t i = 0; i < image->enabledDeviceExtensionCount; ++i) {
    if (strcmp(image->enabledDeviceExtensions[i], name) == 0) return 1;
  }
  return 0;
}

int timelineSemaphoresSeenFromC(const void* texture) {
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage((const MTLTexture*)texture);
  if (image == NULL || image->version < 2 || image->enabledFeatures == NULL) return 0;
  /* The walk starts at pNext, past the head structure, and reads each link through the sType and
     pNext that Vulkan's chained structures begin with. An empty chain gives 0. */
  for (const VkBaseInStructure* s = (const VkBaseInStructure*)image->enabledFeatures->pNext; s != NULL;
       s = s->pNext) {
    /* Timeline semaphores can be enabled through either of two structures, which Vulkan does not
       allow together in one chain, so the first one found decides. */
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES) {
      return ((const VkPhysicalDeviceVulkan12Features*)(const void*)s)->timelineSemaphore == VK_TRUE;
    }
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES) {
      return ((const VkPhysicalDeviceTimelineSemaphoreFeatures*)(const void*)s)->timelineSemaphore == VK_TRUE;
    }
  }
  return 0;
}

int processDeviceSeenFromC(const void* texture) {
  const LunvarisVulkanImage* image = MTLTextureGetVulkanImage((const MTLTexture*)texture);
  const LunvarisVulkanDevice* device = LunvarisGetVulkanDevice();
  /* The order matters: vulkanDevice is read only once the version is known to be at least 3. The
     description must be the very same object, not merely an equal one. */
  return image != NULL && image->version >= 3 && device != NULL && image->vulkanDevice == device &&
         device->device == image->device && (device->queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
}

int pixelsPaintedFromC(const void* texture, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha) {
  LunvarisTexturePixels pixels;
  /* A failed lock returns before anything is written, and without an unlock. */
  if (!LunvarisTextureLockPixels((const MTLTexture*)texture, 0, &pixels)) return 0;
  for (size_t y = 0; y < pixels.height; ++y) {
    /* Rows are stepped in bytes by bytesPerRow, which may exceed 4 * width: with 203 pixels and
       1024 bytes per row, row 2 starts at byte 2048 and 812 bytes of it are painted. */
    uint8_t* row = (uint8_t*)pixels.baseAddress + y * pixels.bytesPerRow;
    for (size_t x = 0; x < pixels.width; ++x) {
      row[4 * x] = blue;
      row[4 * x + 1] = green;
      row[4 * x + 2] = red;
      row[4 * x + 3] = alpha;
    }
  }
  /* The unlock's own result is returned, so painting counts as done only if the unlock succeeds
     too. */
  return LunvarisTextureUnlockPixels((const MTLTexture*)texture, 0);
}
