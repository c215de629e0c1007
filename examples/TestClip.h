#pragma once

// A short video clip of a known picture, made on the spot with FFmpeg's
// libraries: lossless (FFV1, B, G, R in 8 bits) in Matroska, so that a player
// that shows it at its own size must show every byte as it was written.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "examples/TestPattern.h"

struct TestClip {
  static constexpr int kFramesPerSecond = 25;

  /// Frame `frame` as RGBA (alpha 255): the test pattern moved right by a
  /// sixteenth of the width per frame, wrapping round, so that each frame
  /// differs from the one before.
  static std::array<std::uint8_t, 4> pixel(std::size_t x, std::size_t y, std::size_t frame, std::size_t width,
                                           std::size_t height) {
    const std::size_t shift = frame * std::max<std::size_t>(1, width / 16) % width;
    return testPatternPixel((x + width - shift) % width, y, width, height);
  }

  /// Writes `frames` frames of `width` x `height` to `path`; false, with the
  /// reason in `error`, when FFmpeg cannot.
  static bool write(const std::filesystem::path& path, int width, int height, int frames, std::string& error);
};
