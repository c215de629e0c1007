// Decodes the example hosts' pictures and checks every pixel:
//   png_check render-target DIR WIDTH HEIGHT    pattern.png and filled.png
//   png_check vulkan-triangle DIR WIDTH HEIGHT  the triangles of both Vulkan runs
//   png_check gl-drawn DIR WIDTH HEIGHT         the GL renderer's picture

#include <png.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "examples/GlScene.h"
#include "examples/TestPattern.h"
#include "examples/TriangleScene.h"

namespace {

using Pixel = std::array<std::uint8_t, 4>;

bool is(const png_byte* pixel, const Pixel& expected) { return std::memcmp(pixel, expected.data(), 4) == 0; }

// `accepts(x, y, pixel)` says whether a decoded RGBA pixel is right.
template <typename Accepts>
bool check(const std::string& path, std::size_t width, std::size_t height, Accepts accepts) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), image.message);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  const bool read = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  if (!read || image.width != width || image.height != height) {
    std::fprintf(stderr, "%s: %ux%u, expected %zux%zu\n", path.c_str(), image.width, image.height, width,
                 height);
    return false;
  }
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if (!accepts(x, y, &pixels[(y * width + x) * 4])) {
        std::fprintf(stderr, "%s: pixel (%zu, %zu) differs\n", path.c_str(), x, y);
        return false;
      }
    }
  }
  return true;
}

// Inside the triangle its colour, outside the clear colour, on an edge either.
bool triangleIsRight(const std::string& path, std::size_t width, std::size_t height) {
  const Pixel triangle = TriangleScene::bytes(kTriangleScene.colour);
  const Pixel clear = TriangleScene::bytes(kTriangleScene.clear);
  return check(path, width, height, [&](std::size_t x, std::size_t y, const png_byte* pixel) {
    switch (kTriangleScene.coverage(x, y, width, height)) {
      case TriangleScene::Coverage::Inside:
        return is(pixel, triangle);
      case TriangleScene::Coverage::Outside:
        return is(pixel, clear);
      case TriangleScene::Coverage::OnAnEdge:
        break;
    }
    return is(pixel, triangle) || is(pixel, clear);
  });
}

// Every pixel as the scene allows it, and each of its colours somewhere.
bool glPictureIsRight(const std::string& path, std::size_t width, std::size_t height) {
  std::vector<png_byte> rgba;
  const bool read = check(path, width, height, [&](std::size_t, std::size_t, const png_byte* pixel) {
    rgba.insert(rgba.end(), pixel, pixel + 4);
    return true;
  });
  if (!read) return false;
  const GlScene::Check result = GlScene::check(rgba.data(), width, height);
  bool everyColour = true;
  for (std::size_t count : result.pixels) everyColour &= count > 0;
  if (!result.exact || !everyColour)
    std::fprintf(stderr, "%s: the picture differs from the scene\n", path.c_str());
  return result.exact && everyColour;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s render-target|vulkan-triangle|gl-drawn DIR WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const std::string pictures = argv[1];
  const std::string folder = argv[2];
  const auto width = static_cast<std::size_t>(std::atoll(argv[3]));
  const auto height = static_cast<std::size_t>(std::atoll(argv[4]));
  if (pictures == "gl-drawn") return glPictureIsRight(folder + "/gl-drawn.png", width, height) ? 0 : 1;
  if (pictures == "vulkan-triangle") {
    const bool shared = triangleIsRight(folder + "/vulkan-triangle.png", width, height);
    const bool own = triangleIsRight(folder + "/vulkan-triangle-own-device.png", width, height);
    return shared && own ? 0 : 1;
  }
  const bool pattern =
      check(folder + "/pattern.png", width, height, [&](std::size_t x, std::size_t y, const png_byte* pixel) {
        return is(pixel, testPatternPixel(x, y, width, height));
      });
  const bool filled =
      check(folder + "/filled.png", width, height, [](std::size_t, std::size_t, const png_byte* pixel) {
        return is(pixel, Pixel{0x00, 0x00, 0xFF, 0xFF});
      });
  return pattern && filled ? 0 : 1;
}
