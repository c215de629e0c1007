// Decodes the example hosts' pictures and checks every pixel:
//   png_check render-target DIR WIDTH HEIGHT             pattern.png and filled.png
//   png_check vulkan-triangle DIR WIDTH HEIGHT NAME...   each NAME.png is the triangle
//   png_check same-pixels DIR WIDTH HEIGHT FIRST SECOND  FIRST.png and SECOND.png agree
//   png_check gl-drawn DIR WIDTH HEIGHT                  the GL renderer's picture
//   png_check ffmpeg-scaled DIR WIDTH HEIGHT SIDE        the SIDE x SIDE test pattern, scaled
//   png_check qt-quick DIR WIDTH HEIGHT                  Qt Quick's last frame
//   png_check mpv-frame DIR WIDTH HEIGHT FRAME           that frame of the clip mpv played
//   png_check cairo-drawn DIR WIDTH HEIGHT               Cairo's scene, where it is opaque

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "examples/CairoScene.h"
#include "examples/GlScene.h"
#include "examples/QtQuickScene.h"
#include "examples/TestClip.h"
#include "examples/TestPattern.h"
#include "examples/TriangleScene.h"

namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Decodes PNG pictures with libpng's simplified API and exits with 0 when they are right, 1 when
// one is not and 2 when the arguments do not fit. The first argument selects the kind of check in
// main. Reading goes through check, which hands the pixels one by one, row by row, to a callback
// that accepts or rejects them. The triangle, pattern and fill checks judge inside that callback,
// while decode only collects the bytes there for the two checks that need a whole picture at once.
// Reasons for a failure go to standard error.
bool is(const png_byte* pixel, const Pixel& expected) { return std::memcmp(pixel, expected.data(), 4) == 0; }

// `accepts(x, y, pixel)` says whether a decoded RGBA pixel is right.
template <typename Accepts>
bool check(const std::string& path, std::size_t width, std::size_t height, Accepts accepts) {
  // libpng requires the structure to be zeroed and its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), image.message);
    return false;
  }
  // Set between the two read calls: PNG_IMAGE_SIZE computes from it, and the second call converts
  // to it, so a pixel is 4 bytes whatever the file stores.
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means packed rows, which the index below relies on. Finishing the read also
  // releases libpng's state, so it comes before the size is judged.
  const bool read = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  if (!read || image.width != width || image.height != height) {
    std::fprintf(stderr, "%s: %ux%u, expected %zux%zu\n", path.c_str(), image.width, image.height, width,
                 height);
    return false;
  }
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // With a width of 5, pixel (2, 1) starts at byte (1 * 5 + 2) * 4 = 28.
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

// The decoded RGBA pixels, rows packed; false when the picture cannot be read
// or has another size.
bool decode(const std::string& path, std::size_t width, std::size_t height, std::vector<png_byte>& rgba) {
  // The callback accepts everything, so false can come only from reading or from the size. Bytes
  // are appended, so the vector must be empty on entry.
  return check(path, width, height, [&](std::size_t, std::size_t, const png_byte* pixel) {
    rgba.insert(rgba.end(), pixel, pixel + 4);
    return true;
  });
}

bool samePixels(const std::string& first, const std::string& second, std::size_t width, std::size_t height) {
  std::vector<png_byte> a;
  std::vector<png_byte> b;
  if (!decode(first, width, height, a) || !decode(second, width, height, b)) return false;
  // The three-iterator form does not check the end of b. Both vectors hold width * height * 4
  // bytes by now, because decode has checked the sizes.
  const auto differs = std::mismatch(a.begin(), a.end(), b.begin()).first;
  if (differs == a.end()) return true;
  // Byte 30 belongs to pixel 7, which at a width of 5 is (2, 1).
  const auto pixel = static_cast<std::size_t>(differs - a.begin()) / 4;
  std::fprintf(stderr, "%s and %s differ at pixel (%zu, %zu)\n", first.c_str(), second.c_str(), pixel % width,
               pixel / width);
  return false;
}

// Every pixel as the scene allows it, and each of its colours somewhere.
bool glPictureIsRight(const std::string& path, std::size_t width, std::size_t height) {
  std::vector<png_byte> rgba;
  if (!decode(path, width, height, rgba)) return false;
  const GlScene::Check result = GlScene::check(rgba.data(), width, height);
  bool everyColour = true;
  // A single count of zero fails the picture, even if each pixel by itself is one the scene
  // allows.
  for (std::size_t count : result.pixels) everyColour &= count > 0;
  if (!result.exact || !everyColour)
    std::fprintf(stderr, "%s: the picture differs from the scene\n", path.c_str());
  return result.exact && everyColour;
}

// FFmpeg's scale_vulkan samples the chart bilinearly at each pixel's centre,
// clamped at the edges; the sampler's fixed-point weights and the rounding to
// bytes put it within kScaleTolerance of the exact filter.
constexpr int kScaleTolerance = 1;

bool scaledChartIsRight(const std::string& path, std::size_t width, std::size_t height, std::size_t side) {
  const auto chart = [side](std::ptrdiff_t x, std::ptrdiff_t y, std::size_t channel) {
    const auto clamp = [side](std::ptrdiff_t i) {
      return static_cast<std::size_t>(
          std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(side) - 1));
    };
    return static_cast<double>(testPatternPixel(clamp(x), clamp(y), side, side)[channel]);
  };
  int worst = 0;
  const bool right = check(path, width, height, [&](std::size_t x, std::size_t y, const png_byte* pixel) {
    const double u =
        (static_cast<double>(x) + 0.5) * static_cast<double>(side) / static_cast<double>(width) - 0.5;
    const double v =
        (static_cast<double>(y) + 0.5) * static_cast<double>(side) / static_cast<double>(height) - 0.5;
    const auto left = static_cast<std::ptrdiff_t>(std::floor(u));
    const auto top = static_cast<std::ptrdiff_t>(std::floor(v));
    const double across = u - static_cast<double>(left);
    const double down = v - static_cast<double>(top);
    for (std::size_t channel = 0; channel < 4; ++channel) {
      const double above = chart(left, top, channel) * (1 - across) + chart(left + 1, top, channel) * across;
      const double below =
          chart(left, top + 1, channel) * (1 - across) + chart(left + 1, top + 1, channel) * across;
      const double expected = above * (1 - down) + below * down;
      worst = std::max(worst, static_cast<int>(std::lround(std::abs(pixel[channel] - expected))));
      if (std::abs(pixel[channel] - expected) > kScaleTolerance) return false;
    }
    return true;
  });
  std::printf("%s: within %d of the bilinear chart (at most %d)\n", path.c_str(), worst, kScaleTolerance);
  return right;
}

// The scene's colours where it has them at any frame, and its text in its box.
bool qtQuickPictureIsRight(const std::string& path, std::size_t width, std::size_t height) {
  std::vector<png_byte> rgba;
  if (!decode(path, width, height, rgba)) return false;
  const bool right = QtQuickScene::looksRight(rgba.data(), width, height);
  if (!right) std::fprintf(stderr, "%s: the picture differs from the scene\n", path.c_str());
  return right;
}

// Every pixel whose centre lies in one of the scene's opaque boxes has its colour.
bool cairoPictureIsRight(const std::string& path, std::size_t width, std::size_t height) {
  std::size_t inBoxes = 0;
  const bool right = check(path, width, height, [&](std::size_t x, std::size_t y, const png_byte* pixel) {
    const double px = (static_cast<double>(x) + 0.5) / static_cast<double>(width);
    const double py = (static_cast<double>(y) + 0.5) / static_cast<double>(height);
    for (const CairoScene::Box& box : CairoScene::kOpaqueBoxes) {
      if (px >= box.left && px < box.right && py >= box.top && py < box.bottom) {
        ++inBoxes;
        return is(pixel, box.rgba);
      }
    }
    return true;
  });
  return right && inBoxes > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string pictures = argc > 1 ? argv[1] : "";
  const bool named = pictures == "vulkan-triangle" || pictures == "same-pixels" || pictures == "mpv-frame" ||
                     pictures == "ffmpeg-scaled";
  const bool oneMore = pictures == "mpv-frame" || pictures == "ffmpeg-scaled";
  const bool understood =
      named ? argc >= 6 && (pictures != "same-pixels" || argc == 7) && (!oneMore || argc == 6) : argc == 5;
  if (!understood) {
    std::fprintf(stderr,
                 "usage: %s render-target|gl-drawn|qt-quick|cairo-drawn DIR WIDTH HEIGHT\n"
                 "       %s vulkan-triangle DIR WIDTH HEIGHT NAME...\n"
                 "       %s same-pixels DIR WIDTH HEIGHT FIRST SECOND\n"
                 "       %s mpv-frame DIR WIDTH HEIGHT FRAME\n"
                 "       %s ffmpeg-scaled DIR WIDTH HEIGHT SIDE\n",
                 argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
  }
  const std::string folder = argv[2];
  const auto width = static_cast<std::size_t>(std::atoll(argv[3]));
  const auto height = static_cast<std::size_t>(std::atoll(argv[4]));
  const auto path = [&](const char* name) { return folder + "/" + name + ".png"; };
  if (pictures == "gl-drawn") return glPictureIsRight(path("gl-drawn"), width, height) ? 0 : 1;
  if (pictures == "ffmpeg-scaled")
    return scaledChartIsRight(path("ffmpeg-scaled"), width, height,
                              static_cast<std::size_t>(std::atoll(argv[5])))
               ? 0
               : 1;
  if (pictures == "qt-quick") return qtQuickPictureIsRight(path("qt-quick"), width, height) ? 0 : 1;
  if (pictures == "cairo-drawn") return cairoPictureIsRight(path("cairo-drawn"), width, height) ? 0 : 1;
  if (pictures == "mpv-frame") {
    const auto frame = static_cast<std::size_t>(std::atoll(argv[5]));
    return check(path("mpv-frame"), width, height,
                 [&](std::size_t x, std::size_t y, const png_byte* pixel) {
                   return is(pixel, TestClip::pixel(x, y, frame, width, height));
                 })
               ? 0
               : 1;
  }
  if (pictures == "same-pixels") return samePixels(path(argv[5]), path(argv[6]), width, height) ? 0 : 1;
  if (pictures == "vulkan-triangle") {
    bool right = true;
    for (int i = 5; i < argc; ++i) right &= triangleIsRight(path(argv[i]), width, height);
    return right ? 0 : 1;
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
