// An example host with Cairo as its renderer: Cairo draws shapes and text
// straight into the texture's pixels, whose bytes are Cairo's ARGB32 (B, G,
// R, A in memory, alpha premultiplied), from the published address alone
// (CairoTexture.c). The host reads the pixels back, checks that every one is
// what Cairo draws into a surface of its own, and writes cairo-drawn.png.

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "examples/CairoScene.h"
#include "examples/CairoTexture.h"
#include "examples/ExampleHost.h"

namespace {

// Cairo's ARGB32 bytes, B, G, R, A, rows `bytesPerRow` apart, against packed R, G, B, A.
bool samePixels(const unsigned char* argb, std::size_t bytesPerRow, const CFRef<const CFData>& rgba,
                std::size_t width, std::size_t height) {
  if (!rgba || static_cast<std::size_t>(CFDataGetLength(rgba.get())) != width * height * 4) return false;
  const UInt8* read = CFDataGetBytePtr(rgba.get());
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const unsigned char* drawn = argb + y * bytesPerRow + x * 4;
      const UInt8* pixel = read + (y * width + x) * 4;
      if (pixel[0] != drawn[2] || pixel[1] != drawn[1] || pixel[2] != drawn[0] || pixel[3] != drawn[3])
        return false;
    }
  }
  return true;
}

struct Size {
  int width;
  int height;
};

// The scene at the target's size, as drawIntoTexture calls it.
void drawScene(cairo_t* cairo, void* size) {
  CairoScene::draw(cairo, static_cast<Size*>(size)->width, static_cast<Size*>(size)->height);
}

}  // namespace

int main(int argc, char** argv) {
  ExampleOptions options;
  if (!readExampleOptions(argc, argv, options)) return 2;
  const auto width = static_cast<int>(options.width);
  const auto height = static_cast<int>(options.height);
  LunvarisTexture target(options.width, options.height);
  if (target.metalTextureAddress() == LunvarisTexture::kNoAddress) return 1;

  Size size{width, height};
  const bool drawn =
      drawIntoTexture(reinterpret_cast<const MTLTexture*>(target.metalTextureAddress()), &drawScene, &size);
  const CFRef<const CFData> rgba = target.getTextureBytes();

  // The same scene on a surface of Cairo's own.
  cairo_surface_t* own = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cairo = cairo_create(own);
  drawScene(cairo, &size);
  const bool ownDrawn = cairo_status(cairo) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cairo);
  cairo_surface_flush(own);
  const bool same = drawn && ownDrawn &&
                    samePixels(cairo_image_surface_get_data(own),
                               static_cast<std::size_t>(cairo_image_surface_get_stride(own)), rgba,
                               static_cast<std::size_t>(width), static_cast<std::size_t>(height));
  cairo_surface_destroy(own);
  const std::filesystem::path picture = options.output / "cairo-drawn.png";
  const bool written = writePng(picture, rgba, width, height);

  std::printf("render target   %d x %d, rows %zu bytes apart\n", width, height,
              CVPixelBufferGetBytesPerRow(target.pixelBuffer()));
  std::printf("drawn by        Cairo %s, straight into the texture's pixels as ARGB32\n",
              cairo_version_string());
  std::printf("picture check   %s (every pixel as Cairo draws it into a surface of its own)\n",
              verdict(same));
  std::printf("picture         %s%s\n", picture.c_str(), written ? "" : " (not written)");
  // Cairo's and fontconfig's caches, kept for the life of the process: let go,
  // they leave nothing for a leak checker to report.
  cairo_debug_reset_static_data();
  FcFini();
  return same && written ? 0 : 1;
}
