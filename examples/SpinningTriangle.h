#pragma once

// The FFmpeg example's animation: the Vulkan example's triangle, turned about
// the middle of the target by one turn over the clip, so that every frame
// differs and a frame out of place shows.

#include <cmath>
#include <numbers>

#include "examples/TriangleScene.h"

inline TriangleScene spinningTriangle(int frame, int frames) {
  TriangleScene scene = kTriangleScene;
  const double angle = 2.0 * std::numbers::pi * frame / frames;
  for (auto& corner : scene.corners) {
    const double x = corner[0];
    const double y = corner[1];
    corner[0] = static_cast<float>(x * std::cos(angle) - y * std::sin(angle));
    corner[1] = static_cast<float>(x * std::sin(angle) + y * std::cos(angle));
  }
  return scene;
}
