#pragma once

/* What the process gets from the platform, described in words: the library's
 * version, the device its render targets are made on and, for the Vulkan
 * device, its driver, the texture mode and why, and what the instance and the
 * device were made with; for the software device, why the Vulkan device was
 * not taken; the limits the library enforces, and the latest step of a render
 * target that was refused, with its reason. C and C++; needs no other header.
 * `lunvaris-info`, installed with the library, prints it. */

#include <stddef.h>

#include "LunvarisTexture/platform/LunvarisExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the description into `text`: lines of "name: value", each ending in
 * a newline. It makes the process's default device first, as the first render
 * target would (on the Vulkan device, the device is then the process's until
 * it ends), and prints nothing. As snprintf: returns the length of the whole
 * description (without the terminating NUL), writes at most `capacity` bytes,
 * the last of them a NUL, and writes nothing when `capacity` is 0 or `text` is
 * NULL; so a call with (NULL, 0) gives the size to allocate, less one. Returns
 * 0 where the description cannot be made (no memory). Any thread, at any time. */
LUNVARIS_EXPORT size_t LunvarisPlatformInfo(char* text, size_t capacity);

#ifdef __cplusplus
}
#endif
