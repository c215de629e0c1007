#pragma once

// What the Vulkan example draws, and which pixels that must cover: a clear
// colour and one flat triangle. The renderer hands it to its shaders; the host
// checks the read-back against it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

struct TriangleScene {
  // Laid out as the shaders' push constants (std430).
  float corners[3][2];  // normalised device coordinates: x right, y down, -1 to 1
  float padding[2];
  float colour[4];  // red, green, blue, alpha of the triangle
  float clear[4];   // of everything else; not a push constant

  static std::array<std::uint8_t, 4> bytes(const float (&rgba)[4]) {
    std::array<std::uint8_t, 4> result{};
    for (std::size_t i = 0; i < 4; ++i) result[i] = static_cast<std::uint8_t>(rgba[i] * 255.0f + 0.5f);
    return result;
  }

  enum class Coverage { Outside, Inside, OnAnEdge };

  // Whether the triangle covers pixel (x, y) of a width x height target, by
  // its centre; pixels whose centre lies within a hundredth of a pixel of an
  // edge may go either way, as the rasteriser's rounding decides.
  Coverage coverage(std::size_t x, std::size_t y, std::size_t width, std::size_t height) const {
    const double px = static_cast<double>(x) + 0.5;
    const double py = static_cast<double>(y) + 0.5;
    double corner[3][2];
    for (int i = 0; i < 3; ++i) {
      corner[i][0] = (corners[i][0] + 1.0) * 0.5 * static_cast<double>(width);
      corner[i][1] = (corners[i][1] + 1.0) * 0.5 * static_cast<double>(height);
    }
    int sign = 0;
    for (int i = 0; i < 3; ++i) {
      const double* a = corner[i];
      const double* b = corner[(i + 1) % 3];
      const double ex = b[0] - a[0];
      const double ey = b[1] - a[1];
      const double distance = (ex * (py - a[1]) - ey * (px - a[0])) / std::max(1e-12, std::hypot(ex, ey));
      const int side = distance > 0 ? 1 : -1;
      if (std::abs(distance) < 0.01) return Coverage::OnAnEdge;
      if (sign != 0 && side != sign) return Coverage::Outside;
      sign = side;
    }
    return Coverage::Inside;
  }
};

// The scene of both of the example's runs: a triangle pointing up over a slate clear.
inline constexpr TriangleScene kTriangleScene{
    {{0.0f, -0.8f}, {0.8f, 0.8f}, {-0.8f, 0.8f}},
    {0.0f, 0.0f},
    {1.0f, 200.0f / 255.0f, 0.0f, 1.0f},
    {32.0f / 255.0f, 64.0f / 255.0f, 96.0f / 255.0f, 1.0f},
};
