#pragma once

/* The Vulkan image behind a texture of the Vulkan device, described for a
 * renderer. C and C++; needs the Vulkan headers (Debian libvulkan-dev).
 *
 * On a machine with a Vulkan device that can import host memory, every texture
 * the platform makes is a VkImage bound to the pixel memory the CPU sees: what
 * a renderer draws, a read-back reads; what a fill paints, the renderer samples.
 * No copy is made in either direction.
 *
 * Synchronisation, in one sentence: a renderer submits work that touches the
 * image to the shared queue only between lockQueue and unlockQueue, and the
 * library waits for all of that work (and makes its writes visible to the CPU)
 * before fillColor writes and before a read-back reads; a renderer on a
 * VkDevice of its own finishes its work (a fence, or vkDeviceWaitIdle) before
 * the host calls either, and the library's writes reach the image by the next
 * submission after the call returns. */

#include <stdint.h>
#include <vulkan/vulkan.h>

#include "LunvarisTexture/platform/LunvarisExport.h"

#ifdef __cplusplus
#include "LunvarisTexture/platform/Metal.h"
extern "C" {
#else
typedef struct MTLTexture MTLTexture;
#endif

/* The version of LunvarisVulkanImage this header describes. Fields are only
 * ever added at the end, under a higher version. */
#define LUNVARIS_VULKAN_IMAGE_VERSION 1

typedef struct LunvarisVulkanImage {
  uint32_t version; /* LUNVARIS_VULKAN_IMAGE_VERSION of the library that made it */

  /* The device, shared with the renderer. Its only extension is
   * VK_EXT_external_memory_host and it enables no optional feature; a renderer
   * that needs more makes a device of its own and imports hostPointer. */
  uint32_t apiVersion;                       /* of the instance and the device */
  PFN_vkGetInstanceProcAddr getInstanceProcAddr; /* the loader's */
  VkInstance instance;
  VkPhysicalDevice physicalDevice;
  VkDevice device;
  uint32_t queueFamilyIndex; /* a family with graphics */
  VkQueue queue;
  /* The queue is shared with the library: hold this lock around every
   * vkQueueSubmit (and any other call that needs the queue synchronised). */
  void *queueLock;
  void (*lockQueue)(void *queueLock);
  void (*unlockQueue)(void *queueLock);

  /* The image: level 0 of one layer, always in `layout`; the library moved it
   * there before it published the texture. Renderers keep it there. */
  VkImage image;
  VkImageView imageView; /* 2D, the image's format, identity swizzle */
  VkDeviceMemory memory;
  VkFormat format;       /* VK_FORMAT_B8G8R8A8_UNORM for a render target */
  VkExtent3D extent;     /* width, height, 1 */
  VkImageTiling tiling;  /* VK_IMAGE_TILING_LINEAR */
  VkImageUsageFlags usage;
  VkImageLayout layout;  /* VK_IMAGE_LAYOUT_GENERAL */
  VkDeviceSize rowPitch; /* bytes from one row to the next; the pixel buffer's */

  /* The host memory behind the image, for a renderer that imports it into a
   * device of its own (VkImportMemoryHostPointerInfoEXT with handleType). */
  void *hostPointer;
  VkDeviceSize allocationSize;
  VkExternalMemoryHandleTypeFlagBits handleType;
} LunvarisVulkanImage;

/* The description of `texture`'s Vulkan image, valid and unchanged for as long
 * as the texture lives; NULL for a texture that has none (one of the software
 * device, or a host's own). `texture` may be the published address. */
LUNVARIS_EXPORT const LunvarisVulkanImage *MTLTextureGetVulkanImage(const MTLTexture *texture);

/* A renderer that gets VK_ERROR_DEVICE_LOST from the shared device (from a
 * submit or a wait) calls this with the handle's device. The library then does
 * what it does when its own submit or wait reports the loss: it prints
 * "Vulkan device lost: new textures use the software device" once, makes every
 * later texture of the process on the software device, and no longer waits for
 * the lost device's work (fills and read-backs use the pixel memory as the CPU
 * sees it). Any other device is ignored. Any thread, at any time. */
LUNVARIS_EXPORT void LunvarisVulkanDeviceLost(VkDevice device);

#ifdef __cplusplus
}
#endif
