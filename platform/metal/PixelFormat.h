#pragma once

// What the platform knows of each pixel format.

#include "LunvarisTexture/platform/Metal.h"

namespace lunvaris::platform {

/// Bytes of one texel, or 0 for a format the platform does not know.
NSUInteger bytesPerPixel(MTLPixelFormat format) noexcept;

}  // namespace lunvaris::platform
