#pragma once

/* Cairo drawing straight into a texture's pixels, from the texture's address
 * alone: C, as Cairo is, so that C and Objective-C hosts use it as they are. */

#include <cairo.h>

#include "LunvarisTexture/platform/TexturePixels.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Locks the pixels of `texture` (the published address will do) for reading
 * and writing, runs draw(cairo, context) on an image surface over them, and
 * unlocks them; 1 when the lock held and Cairo drew without an error, 0
 * otherwise (nothing is drawn where the lock fails). */
int drawIntoTexture(const MTLTexture* texture, void (*draw)(cairo_t* cairo, void* context), void* context);

#ifdef __cplusplus
}
#endif
