#pragma once

/* The pixels of a texture the platform made, for a renderer that draws on the
 * CPU (Cairo's image surfaces, mpv's software render API, a toolkit's software
 * renderer): lock them from the texture's address alone, draw straight into
 * the memory, unlock. C, C++ and Objective-C.
 *
 * The memory is the texture's pixel buffer's: B, G, R, A in memory, 8 bits
 * each (MTLPixelFormatBGRA8Unorm: Cairo's CAIRO_FORMAT_ARGB32 on a
 * little-endian machine, mpv's "bgra"), row 0 first. baseAddress and
 * bytesPerRow are multiples of 64, and all bytesPerRow x height bytes from
 * baseAddress may be written, the last row's padding included; the bytes past
 * width x 4 in a row are no texel's: the library neither reads nor keeps them.
 * The library never changes alpha: a renderer writes premultiplied (Cairo) or
 * straight alpha as it likes, or leaves it (mpv's "bgr0" leaves it undefined),
 * and the read-back returns the bytes as they are.
 *
 * A lock waits for the renderer work that touches the texture, as every CPU
 * access does. In copy mode (see VulkanImage.h) it brings the image's pixels
 * into the memory first, and a read-write unlock has them copied into the
 * image before the next renderer work; writes made outside a read-write lock
 * (through a pointer kept after the unlock, or under a read-only lock) may
 * never reach the image, or be overwritten. */

#include <stddef.h>
#include <stdint.h>

#include "LunvarisTexture/platform/LunvarisExport.h"

#ifdef __cplusplus
#include "LunvarisTexture/platform/Metal.h"
extern "C" {
#else
typedef struct MTLTexture MTLTexture;
#endif

/* The lock's flags: 0 for reading and writing, or this (Core Video's
 * kCVPixelBufferLock_ReadOnly) for reading only. */
#define LUNVARIS_TEXTURE_PIXELS_READ_ONLY 1

typedef struct LunvarisTexturePixels {
  void* baseAddress; /* the first byte of row 0 */
  size_t bytesPerRow;
  size_t width; /* in pixels */
  size_t height;
  uint32_t pixelFormat; /* MTLPixelFormatBGRA8Unorm, 80, for a render target */
} LunvarisTexturePixels;

/* Locks the pixels of `texture` (the published address will do) with
 * `lockFlags` and fills `pixels`; 1 on success. 0, with nothing locked, for a
 * texture the platform did not make (a host's own), one that has ended, NULL,
 * other flags, or NULL `pixels`. Locks nest; each is undone by one unlock with
 * the same flags. Any thread, one at a time for a texture, as for the class. */
LUNVARIS_EXPORT int LunvarisTextureLockPixels(const MTLTexture* texture, uint32_t lockFlags,
                                              LunvarisTexturePixels* pixels);
/* Undoes one lock with the same flags; 1 on success, 0 where no such lock is
 * held. A read-write unlock is a CPU write of the texture. */
LUNVARIS_EXPORT int LunvarisTextureUnlockPixels(const MTLTexture* texture, uint32_t lockFlags);

#ifdef __cplusplus
}
#endif
