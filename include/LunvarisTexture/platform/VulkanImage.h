#pragma once

/* The Vulkan image behind a texture of the Vulkan device, described for a
 * renderer. C and C++; needs the Vulkan headers (Debian libvulkan-dev).
 *
 * On a machine with a Vulkan device, every texture the platform makes is a
 * VkImage of the pixel memory the CPU sees: what a renderer draws, a read-back
 * reads; what a fill paints, the renderer samples. The device takes one of two
 * modes for all its textures, by what it can do, and `tiling` says which:
 *  - linear (VK_IMAGE_TILING_LINEAR): the image is bound to the pixel memory
 *    itself, and no copy is made in either direction. CPU devices (lavapipe)
 *    and GPUs whose memory is the CPU's, where they render into linear images;
 *  - copy (VK_IMAGE_TILING_OPTIMAL): the image is in memory of the device's
 *    own, and the library copies it into the pixel memory before a CPU access
 *    that follows renderer work, and the pixel memory into it after a CPU
 *    write, before the next renderer work. Discrete GPUs (every pixel drawn
 *    into host memory would cross the bus), and devices that cannot render
 *    into linear images of the pixel buffer's rows. There is no host memory
 *    for a device of the renderer's own to import (hostPointer is NULL), and
 *    no memory to export (MTLTextureExportMemory gives 0).
 *
 * Synchronisation, in one sentence: a renderer submits work that touches the
 * image to the shared queue only between lockQueue and unlockQueue, and before
 * a CPU access of the texture (fillColor, a read-back, replaceRegion, locking
 * its pixels, ending it) the library waits for that work and makes its
 * writes visible to the CPU: for all the work on the queue, or, once the
 * renderer has ended an access with endAccess (or signalled workSemaphore with
 * a value from takeWorkValue), for that access's work only; a renderer on a
 * VkDevice of its own finishes its work (a fence, or vkDeviceWaitIdle) before
 * the host calls, and the library's writes reach the image by the next
 * submission after the call returns. In copy mode
 * the library's copies run on the shared queue: a CPU write is copied into
 * the image when a renderer next takes the lock, before its work; and the
 * copy for the CPU of work marked with a value is queued when the renderer
 * lets go of the lock, after all it submitted under that hold (on a queue
 * that runs in order, a CPU access then waits for that too).
 *
 * Lifetime: the instance, the device, the queue and its lock are the process's
 * and live until it ends, whatever textures come and go; what a renderer makes
 * on the device stays valid across targets. LunvarisGetVulkanDevice describes
 * them without a texture, for a renderer framework that keeps the device for
 * its whole life. */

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
#define LUNVARIS_VULKAN_IMAGE_VERSION 3
/* The version of LunvarisVulkanDevice this header describes, likewise. */
#define LUNVARIS_VULKAN_DEVICE_VERSION 1

/* The process's Vulkan device, described once for renderer frameworks that
 * import it (libplacebo's pl_vulkan_import_params, FFmpeg's
 * AVVulkanDeviceContext, Qt's QVulkanInstance::setVkInstance and
 * QQuickGraphicsDevice::fromDeviceObjects). The device is made for them:
 * Vulkan 1.2 where the device has it (else 1.1 with VK_KHR_timeline_semaphore),
 * timeline semaphores, and, where the device has them, the extensions and
 * features such libraries ask for; the instance has VK_KHR_surface and the
 * surface extensions the loader offers, so that windowing toolkits accept it.
 * Everything it points to is the process's, valid until the process ends. */
typedef struct LunvarisVulkanDevice {
  uint32_t version; /* LUNVARIS_VULKAN_DEVICE_VERSION of the library that made it */

  uint32_t apiVersion; /* of the instance and the device */
  /* The loader's, or, where the device's driver has a fault that the library
   * works around, the library's wrapper of it, which applies the workaround
   * (docs/vulkan.md, "Driver workarounds"). Load every call through it: a
   * device of the renderer's own made through it gets the same. */
  PFN_vkGetInstanceProcAddr getInstanceProcAddr;
  VkInstance instance;
  VkPhysicalDevice physicalDevice;
  VkDevice device;
  uint32_t queueFamilyIndex; /* a family with graphics */
  VkQueueFlags queueFlags;   /* of that family: graphics, compute and transfer on lavapipe */
  uint32_t queueIndex;       /* of `queue` in its family: 0 */
  uint32_t queueCount;       /* queues the device has in that family: 1 */
  VkQueue queue;
  /* The queue is shared with the library: hold this lock around every call
   * that needs the queue synchronised: vkQueueSubmit, vkQueueWaitIdle,
   * vkDeviceWaitIdle (which needs every queue of the device), and any call of
   * a framework that makes them (FFmpeg 5.1 has no lock callbacks: the host
   * holds it around those of its calls that submit or wait idle). Taking it
   * never waits for earlier work. It is recursive: the thread that holds it may
   * call the library (create, fill, read back, end a texture), and the call
   * works; no thread of the library ever needs it while a holder waits for its
   * own fences. */
  void* queueLock;
  void (*lockQueue)(void* queueLock);
  void (*unlockQueue)(void* queueLock);

  /* What the instance and the device were made with. */
  uint32_t enabledInstanceExtensionCount;
  const char* const* enabledInstanceExtensions;
  uint32_t enabledDeviceExtensionCount;
  const char* const* enabledDeviceExtensions;
  const VkPhysicalDeviceFeatures2* enabledFeatures; /* the chain the device was created with */

  /* The memory type the textures' memory is of, and its flags. The library
   * maps the memory for life where it is host-visible: a renderer must not map
   * it again (VUID-vkMapMemory-memory-00678); one that maps memory it is told is
   * host-visible (FFmpeg's AVVkFrame.flags) is given flags without that bit. */
  uint32_t memoryTypeIndex;
  VkMemoryPropertyFlags memoryPropertyFlags;
} LunvarisVulkanDevice;

/* The process's Vulkan device, chosen as the first render target would choose
 * it; NULL where the process has none (the software device makes its
 * textures), in a child of fork(), and once the device is lost. Valid and
 * unchanged until the process ends. Any thread. */
LUNVARIS_EXPORT const LunvarisVulkanDevice* LunvarisGetVulkanDevice(void);

/* What beginAccess tells the renderer. */
typedef struct LunvarisVulkanAccess {
  VkImageLayout layout; /* the layout the image is in: VK_IMAGE_LAYOUT_GENERAL */
  /* The renderer's first submission of the access waits for `semaphore` (the
   * image's workSemaphore) to reach `value`, the last value taken on the image;
   * 0, which is always reached, where nothing is to wait for. A renderer that
   * submits only to the shared queue, after beginAccess, may leave the wait
   * out: the library's own work on the image (the first layout move, the copy
   * mode's upload of what the CPU wrote) is before it in queue order and ends
   * with a barrier for all later work. The renderer may signal the semaphore
   * itself with values above `value`, in the order it submits them (FFmpeg's
   * AVVkFrame.sem / sem_value); it tells endAccess the last. */
  VkSemaphore semaphore;
  uint64_t value;
} LunvarisVulkanAccess;

typedef struct LunvarisVulkanImage {
  uint32_t version; /* LUNVARIS_VULKAN_IMAGE_VERSION of the library that made it */

  /* The device, shared with the renderer. It is made for renderer libraries
   * to import: Vulkan 1.2 where the device has it (else 1.1 with
   * VK_KHR_timeline_semaphore), timeline semaphores, and, where the device has
   * them, the extensions and features such libraries ask for; what it enables
   * is listed below (version 2). */
  uint32_t apiVersion;                           /* of the instance and the device */
  PFN_vkGetInstanceProcAddr getInstanceProcAddr; /* the device description's (LunvarisVulkanDevice) */
  VkInstance instance;
  VkPhysicalDevice physicalDevice;
  VkDevice device;
  uint32_t queueFamilyIndex; /* a family with graphics */
  VkQueue queue;
  /* The queue is shared with the library: hold this lock around every call
   * that needs the queue synchronised (vkQueueSubmit, vkQueueWaitIdle,
   * vkDeviceWaitIdle: see LunvarisVulkanDevice). Taking it never waits for
   * earlier work. It is recursive: the thread that holds it may call the
   * library (create, fill, read back, end a texture), and the call works. */
  void* queueLock;
  void (*lockQueue)(void* queueLock);
  void (*unlockQueue)(void* queueLock);

  /* The image: level 0 of one layer, always in `layout`; the library moved it
   * there before it published the texture. Renderers keep it there, in both
   * modes: the library's own copies find it and leave it there too. */
  VkImage image;
  VkImageView imageView; /* 2D, the image's format, identity swizzle */
  VkDeviceMemory memory;
  VkFormat format;      /* VK_FORMAT_B8G8R8A8_UNORM for a render target */
  VkExtent3D extent;    /* width, height, 1 */
  VkImageTiling tiling; /* LINEAR in linear mode, OPTIMAL in copy mode */
  VkImageUsageFlags usage;
  VkImageLayout layout;  /* VK_IMAGE_LAYOUT_GENERAL */
  VkDeviceSize rowPitch; /* bytes between the pixel buffer's rows (the image's too in linear mode) */

  /* The host memory behind the image, for a renderer that imports it into a
   * device of its own (VkImportMemoryHostPointerInfoEXT with handleType);
   * NULL, 0 and 0 in copy mode. */
  void* hostPointer;
  VkDeviceSize allocationSize;
  VkExternalMemoryHandleTypeFlagBits handleType;

  /* Version 2 and later. */

  /* What the instance and the device were made with, as a renderer library
   * that imports the device asks (e.g. libplacebo's pl_vulkan_import_params).
   * The names and the chain are the process's, valid for as long as it runs. */
  uint32_t enabledInstanceExtensionCount;
  const char* const* enabledInstanceExtensions; /* VK_EXT_debug_utils where offered */
  uint32_t enabledDeviceExtensionCount;
  const char* const* enabledDeviceExtensions;
  const VkPhysicalDeviceFeatures2* enabledFeatures; /* the chain the device was created with */
  uint32_t queueIndex;                              /* of `queue` in its family */
  uint32_t queueCount;                              /* queues the device has in that family */
  VkDeviceSize memoryOffset;                        /* of the image in `memory` */

  /* Frames in flight: the image's own timeline semaphore. A renderer that
   * takes part calls takeWorkValue(work) for each piece of its work on the
   * image and submits that work, under the same hold of the queue lock, so
   * that it signals workSemaphore with the value once done and after making
   * its writes available to the host (a barrier to VK_PIPELINE_STAGE_HOST_BIT
   * with VK_ACCESS_HOST_READ_BIT; the memory is host-coherent). From the next
   * unlockQueue on, a CPU access of the texture waits for the last value
   * taken and for no other work on the queue. The values: each is one more
   * than the last value taken or signalled through endAccess, starting at 1;
   * they are signalled in the order taken; the last one is what beginAccess
   * gives. Work that only reads the image takes one too, so that a CPU write
   * waits for it. A renderer that never takes one keeps the wait for the whole
   * queue. A value taken and never signalled makes the CPU access wait for
   * ever. */
  VkSemaphore workSemaphore;
  void* work;
  uint64_t (*takeWorkValue)(void* work);

  /* Version 3 and later. */

  const LunvarisVulkanDevice* vulkanDevice; /* the process's, as LunvarisGetVulkanDevice gives it */
  uint32_t memoryTypeIndex;                 /* of `memory` */
  VkMemoryPropertyFlags memoryPropertyFlags;

  /* An access of the image, handed over with its layout, as renderer
   * frameworks work: the renderer needs no barrier, no layout move and no
   * semaphore of its own. Both calls take the queue lock themselves (it is
   * recursive: they may be called with it held or not).
   *  - beginAccess(work, &access): before the renderer's first submission
   *    of the access; fills `access`. The renderer draws starting from
   *    access.layout.
   *  - endAccess(work, layout, value): after the renderer's last submission of
   *    the access, whether or not it has run (a renderer on its own fence may
   *    have waited for it): `layout` is the layout the renderer left the image
   *    in (any but UNDEFINED), `value` the last value it signalled on
   *    workSemaphore itself, or access.value where it signalled none. The
   *    library then submits, on the shared queue, one command buffer of its own
   *    that waits for that value, moves the image back to GENERAL, makes the
   *    renderer's writes visible to the host (in copy mode: copies the image
   *    into the pixel buffer) and signals workSemaphore with the next value.
   *    The next CPU access of the texture waits for that value only.
   * Accesses may follow each other on one image (a frame each); an image never
   * accessed this way keeps the rules above. VK_SUCCESS, or the error of the
   * library's submission (VK_ERROR_DEVICE_LOST: see LunvarisVulkanDeviceLost). */
  VkResult (*beginAccess)(void* work, LunvarisVulkanAccess* access);
  VkResult (*endAccess)(void* work, VkImageLayout layout, uint64_t value);
} LunvarisVulkanImage;

/* The description of `texture`'s Vulkan image, valid and unchanged for as long
 * as the texture lives; NULL for a texture that has none (one of the software
 * device, or a host's own). `texture` may be the published address. */
LUNVARIS_EXPORT const LunvarisVulkanImage* MTLTextureGetVulkanImage(const MTLTexture* texture);

/* A renderer that gets VK_ERROR_DEVICE_LOST from the shared device (from a
 * submit or a wait) calls this with the handle's device. The library then does
 * what it does when its own submit or wait reports the loss: it prints
 * "Vulkan device lost: new textures use the software device" once, makes every
 * later texture of the process on the software device, and no longer waits for
 * the lost device's work (fills and read-backs use the pixel memory as the CPU
 * sees it). Any other device is ignored. Any thread, at any time. */
LUNVARIS_EXPORT void LunvarisVulkanDeviceLost(VkDevice device);

/* OpenGL and OpenGL ES renderers draw into the texture through the memory
 * the Vulkan device made for it, which the library exports as a descriptor
 * (GL_EXT_memory_object_fd); a renderer on another Vulkan device of the same
 * driver can import it too (VkImportMemoryFdInfoKHR). GL's side, in order:
 *  - check that the UUIDs below equal GL's:
 *    glGetUnsignedBytei_vEXT(GL_DEVICE_UUID_EXT, 0, ...) (index 0: the one
 *    device a context runs on) and glGetUnsignedBytevEXT(GL_DRIVER_UUID_EXT, ...);
 *  - glCreateMemoryObjectsEXT, glImportMemoryFdEXT(memory, size,
 *    GL_HANDLE_TYPE_OPAQUE_FD_EXT, fd): GL takes the fd, and its memory object
 *    keeps the memory alive after the texture ends, until GL deletes it;
 *  - glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_TILING_EXT, GL_LINEAR_TILING_EXT),
 *    then glTexStorageMem2DEXT(GL_TEXTURE_2D, 1, GL_RGBA8, width, height,
 *    memory, offset). GL refuses GL_BGRA8_EXT there, so it sees the bytes as
 *    RGBA: red and blue change places between GL and the texture;
 *  - read GL_TEXTURE_IMMUTABLE_FORMAT: 0 means the import failed, although
 *    both calls gave GL_NO_ERROR;
 *  - the texture's row 0 is its top row, GL's bottom one;
 *  - glFinish (or glFenceSync and glClientWaitSync) after drawing and before
 *    the host's next call on the texture: without it the CPU may see none of
 *    the rows. GL reads what the library and the CPU wrote once the call
 *    that wrote it has returned;
 *  - at the end: glFinish, then delete the framebuffer, the texture and last
 *    the memory object (llvmpipe crashes when the memory object goes with a
 *    draw into its texture still queued).
 * Where the renderer is the host's own GL code, it swaps red and blue in its
 * last pass (and when it samples the texture) and sets
 * glClipControl(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE) (GL 4.5, or
 * GL_EXT_clip_control on GLES) so that its row 0 is the texture's. A GL
 * library that flips or orders channels itself is told instead: mpv already
 * renders an FBO with row 0 at the top, so no clip control (it would turn the
 * picture over), and a user shader swaps (`vec4 hook() { return
 * HOOKED_tex(HOOKED_pos).bgra; }` hooked on OUTPUT); Qt Quick renders with
 * QQuickRenderTarget::setMirrorVertically(true) (clip control loses its
 * clipped items) and the scene under a layer whose effect swaps red and blue. */

/* The version of LunvarisExportedMemory this header describes. Fields are
 * only ever added at the end, under a higher version. */
#define LUNVARIS_EXPORTED_MEMORY_VERSION 1

typedef struct LunvarisExportedMemory {
  /* Set by the caller to its header's LUNVARIS_EXPORTED_MEMORY_VERSION; the
   * library writes back the version it filled, the lower of the two. */
  uint32_t version;

  int fd;                                        /* a new descriptor, close-on-exec, owned by the caller */
  VkExternalMemoryHandleTypeFlagBits handleType; /* VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT */
  uint64_t size;                                 /* of the memory: glImportMemoryFdEXT's size */
  uint64_t offset;   /* of the image in the memory: glTexStorageMem2DEXT's offset */
  uint64_t rowPitch; /* bytes from one row to the next; the pixel buffer's */
  uint32_t width;
  uint32_t height;
  VkFormat format;                  /* VK_FORMAT_B8G8R8A8_UNORM for a render target */
  uint8_t deviceUUID[VK_UUID_SIZE]; /* VkPhysicalDeviceIDProperties of the device */
  uint8_t driverUUID[VK_UUID_SIZE];
} LunvarisExportedMemory;

/* Fills `exported`, of the version the caller set, for `texture`'s memory,
 * sets its version to the one filled, and returns 1; the caller then owns
 * exported->fd (a GL import takes it, or close it). Returns 0 and makes no descriptor for a texture whose
 * memory the device did not make (one of the software device, a host's own, one over imported host memory) or
 * where the device gives no descriptor. `texture` may be the published address. Any thread. */
LUNVARIS_EXPORT int MTLTextureExportMemory(const MTLTexture* texture, LunvarisExportedMemory* exported);

#ifdef __cplusplus
}
#endif
