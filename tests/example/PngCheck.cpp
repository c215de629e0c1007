// Decodes the example host's two pictures and checks every pixel.

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "examples/TestPattern.h"

namespace {

template <typename Expected>
bool check(const std::string& path, std::size_t width, std::size_t height, Expected expected) {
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
    std::fprintf(stderr, "%s: %ux%u, expected %zux%zu\n", path.c_str(), image.width, image.height,
                 width, height);
    return false;
  }
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const auto pixel = expected(x, y);
      if (std::memcmp(&pixels[(y * width + x) * 4], pixel.data(), 4) != 0) {
        std::fprintf(stderr, "%s: pixel (%zu, %zu) differs\n", path.c_str(), x, y);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const auto width = static_cast<std::size_t>(std::atoll(argv[2]));
  const auto height = static_cast<std::size_t>(std::atoll(argv[3]));
  const bool pattern = check(folder + "/pattern.png", width, height, [&](std::size_t x, std::size_t y) {
    return testPatternPixel(x, y, width, height);
  });
  const bool filled = check(folder + "/filled.png", width, height, [](std::size_t, std::size_t) {
    return std::array<std::uint8_t, 4>{0x00, 0x00, 0xFF, 0xFF};
  });
  return pattern && filled ? 0 : 1;
}
