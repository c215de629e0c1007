#pragma once

// What the GL example draws, and which colour each pixel must have: a clear
// colour, a red square at the top left, a green triangle at the top right and
// a blue band along the bottom, so that a picture upside down, mirrored or
// with red and blue exchanged fails the check. Coordinates are the picture's:
// x right and y down, 0 to 1.

#include <array>
#include <cstddef>
#include <cstdint>

struct GlScene {
  using Colour = std::array<float, 4>;  // red, green, blue, alpha
  static constexpr Colour kClear{0.2f, 0.2f, 0.2f, 1.0f};
  static constexpr Colour kRed{1.0f, 0.0f, 0.0f, 1.0f};
  static constexpr Colour kGreen{0.0f, 1.0f, 0.0f, 1.0f};
  static constexpr Colour kBlue{0.0f, 0.0f, 1.0f, 1.0f};

  // The square's and the band's corners (left, top, right, bottom), the triangle's three.
  static constexpr float kSquare[4] = {0.06f, 0.08f, 0.36f, 0.48f};
  static constexpr float kTriangle[3][2] = {{0.5f, 0.1f}, {0.94f, 0.1f}, {0.94f, 0.7f}};
  static constexpr float kBand[4] = {0.0f, 0.8f, 1.0f, 1.0f};

  static std::array<std::uint8_t, 4> bytes(const Colour& rgba) {
    std::array<std::uint8_t, 4> result{};
    for (std::size_t i = 0; i < 4; ++i) result[i] = static_cast<std::uint8_t>(rgba[i] * 255.0f + 0.5f);
    return result;
  }

  // The colour at a point of the picture; later shapes are drawn over earlier ones.
  static const Colour& colourAt(double x, double y) {
    if (x >= kBand[0] && x < kBand[2] && y >= kBand[1] && y < kBand[3]) return kBlue;
    if (insideTriangle(x, y)) return kGreen;
    if (x >= kSquare[0] && x < kSquare[2] && y >= kSquare[1] && y < kSquare[3]) return kRed;
    return kClear;
  }

  struct Check {
    bool exact = false;          // every pixel has a colour the scene allows it
    std::size_t pixels[4] = {};  // of the clear colour, red, green and blue
  };

  // Packed RGBA rows against the scene: a pixel must have the colour at its
  // centre, or, within a pixel of a shape's edge, that of either side, as the
  // rasteriser's rounding decides.
  static Check check(const std::uint8_t* rgba, std::size_t width, std::size_t height) {
    const Colour* colours[4] = {&kClear, &kRed, &kGreen, &kBlue};
    Check result;
    result.exact = true;
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* pixel = rgba + (y * width + x) * 4;
        const double px = (static_cast<double>(x) + 0.5) / static_cast<double>(width);
        const double py = (static_cast<double>(y) + 0.5) / static_cast<double>(height);
        const double dx = 0.75 / static_cast<double>(width);
        const double dy = 0.75 / static_cast<double>(height);
        const Colour* allowed[5] = {&colourAt(px, py), &colourAt(px - dx, py), &colourAt(px + dx, py),
                                    &colourAt(px, py - dy), &colourAt(px, py + dy)};
        bool matches = false;
        for (const Colour* colour : allowed) matches |= bytes(*colour) == toArray(pixel);
        result.exact &= matches;
        for (std::size_t i = 0; i < 4; ++i) result.pixels[i] += bytes(*colours[i]) == toArray(pixel);
      }
    }
    return result;
  }

 private:
  static std::array<std::uint8_t, 4> toArray(const std::uint8_t* pixel) {
    return {pixel[0], pixel[1], pixel[2], pixel[3]};
  }
  static bool insideTriangle(double x, double y) {
    bool negative = false;
    bool positive = false;
    for (int i = 0; i < 3; ++i) {
      const float* a = kTriangle[i];
      const float* b = kTriangle[(i + 1) % 3];
      const double side = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
      negative |= side < 0;
      positive |= side > 0;
    }
    return !(negative && positive);
  }
};
