#include "examples/CairoTexture.h"

int drawIntoTexture(const MTLTexture* texture, void (*draw)(cairo_t* cairo, void* context), void* context) {
  LunvarisTexturePixels pixels;
  /* Read and write: Cairo blends with what is there. */
  if (!LunvarisTextureLockPixels(texture, 0, &pixels)) return 0;
  /* The pixels are B, G, R, A in memory: ARGB32 on a little-endian machine,
   * alpha premultiplied as Cairo writes it. Rows of 64 bytes are whole pixels,
   * all that Cairo asks of a stride. */
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(pixels.baseAddress, CAIRO_FORMAT_ARGB32, (int)pixels.width,
                                          (int)pixels.height, (int)pixels.bytesPerRow);
  cairo_t* cairo = cairo_create(surface);
  draw(cairo, context);
  const int drawn = cairo_status(cairo) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cairo);
  /* Every pixel in memory before the unlock hands them to the texture. */
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return LunvarisTextureUnlockPixels(texture, 0) && drawn;
}
