/*
 * Turns a command line into a picture size and an existing output folder, and packed RGBA bytes
 * into a PNG on disk. Failures are told on standard error where they are found, so a caller can
 * simply stop on false.
 */
#include "examples/ExampleHost.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace {

bool parseSize(const char* text, std::int64_t& size) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // The three tests catch overflow, text with no digits and trailing characters: "12x" stops at
  // the x. Zero and negative numbers pass.
  if (errno != 0 || end == text || *end != '\0') return false;
  size = value;
  return true;
}

}  // namespace

bool readExampleOptions(int argc, char** argv, ExampleOptions& options) {
  std::vector<const char*> sizes;
  for (int i = 1; i < argc; ++i) {
    // A final --output without a folder counts as a size, which then leads to the usage message.
    if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc) {
      options.output = argv[++i];
    } else {
      sizes.push_back(argv[i]);
    }
  }
  const bool understood = sizes.empty() || (sizes.size() == 2 && parseSize(sizes[0], options.width) &&
                                            parseSize(sizes[1], options.height));
  if (!understood) {
    std::fprintf(stderr, "usage: %s [--output DIR] [WIDTH HEIGHT]\n", argv[0]);
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(options.output, error);
  if (error) {
    std::fprintf(stderr, "cannot make %s: %s\n", options.output.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

bool writePng(const std::filesystem::path& path, const CFRef<const CFData>& rgba, std::size_t width,
              std::size_t height) {
  if (!rgba) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // The stride counts components, four per pixel: a width of 256 gives 1024.
  const bool written = png_image_write_to_file(&image, path.c_str(), 0, CFDataGetBytePtr(rgba.get()),
                                               static_cast<png_int_32>(width * 4), nullptr) != 0;
  if (!written) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), image.message);
  png_image_free(&image);
  return written;
}
