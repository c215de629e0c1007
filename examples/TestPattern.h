#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

// The picture the example host draws, as RGBA: red rises from left to right,
// green from top to bottom, and blue marks an 8 x 8 checkerboard, so that a
// swapped channel, a flipped picture or a row misplaced by padding shows at once.
inline std::array<std::uint8_t, 4> testPatternPixel(std::size_t x, std::size_t y, std::size_t width,
                                                    std::size_t height) {
  const auto ramp = [](std::size_t position, std::size_t length) {
    return static_cast<std::uint8_t>(length > 1 ? position * 255 / (length - 1) : 255);
  };
  const std::size_t cellWidth = std::max<std::size_t>(1, width / 8);
  const std::size_t cellHeight = std::max<std::size_t>(1, height / 8);
  const bool lightCell = (x / cellWidth + y / cellHeight) % 2 == 1;
  return {ramp(x, width), ramp(y, height), static_cast<std::uint8_t>(lightCell ? 255 : 0), 255};
}
