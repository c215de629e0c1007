#pragma once

// What the Cairo example draws: a white ground, a red rectangle, a
// half-transparent blue disc over its corner, a black outline and a line of
// green text, and the parts of it that are opaque and of one colour, so that a
// picture with red and blue exchanged, flipped or with misplaced rows fails.
// Coordinates are the picture's: x right and y down, 0 to 1.

#include <array>
#include <cstdint>

typedef struct _cairo cairo_t;

struct CairoScene {
  struct Box {
    double left, top, right, bottom;
    std::array<std::uint8_t, 4> rgba;
  };
  /// Every pixel whose centre lies in one of these has its colour exactly.
  static constexpr Box kOpaqueBoxes[] = {
      {0.0, 0.0, 1.0, 0.04, {0xFF, 0xFF, 0xFF, 0xFF}},     // the ground above everything
      {0.12, 0.14, 0.40, 0.36, {0xFF, 0x00, 0x00, 0xFF}},  // the rectangle, clear of the disc
  };

  /// Draws the scene over the whole of `width` x `height`.
  static void draw(cairo_t* cairo, int width, int height);
};
