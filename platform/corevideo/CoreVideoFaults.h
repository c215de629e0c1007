#pragma once

// The outcomes a test can force on Core Video's calls. They stay in force
// until changed; resetCoreVideoFaults clears them all.

#include <cstddef>

#include "LunvarisTexture/platform/CoreVideo.h"

namespace lunvaris::platform {

/// The calls whose outcome a test can force.
enum class CoreVideoCall {
  CVPixelBufferCreate,
  CVMetalTextureCacheCreate,
  CVMetalTextureCacheCreateTextureFromImage,
  CVMetalTextureGetTexture,
  Count,  ///< Not a call: how many there are. A new call goes above it.
};
inline constexpr std::size_t kCoreVideoCallCount = static_cast<std::size_t>(CoreVideoCall::Count);

/// The call makes nothing and returns `status` (not for CVMetalTextureGetTexture).
void forceStatus(CoreVideoCall call, CVReturn status) noexcept;
/// The call returns status 0 (or, for CVMetalTextureGetTexture, its result)
/// but leaves its out-reference empty.
void forceEmptyResult(CoreVideoCall call) noexcept;
/// CVPixelBufferGetBaseAddress yields null even on a locked buffer.
void setNullBaseAddress(bool null) noexcept;
/// Surface-backed buffers made from now on map only their rows, not the whole
/// pages and groups of four rows that a device may ask of their image.
void setExactSurfaceMemory(bool exact) noexcept;
void resetCoreVideoFaults() noexcept;

/// Locks taken on the buffer and not yet released; 0 for anything that is no buffer.
CFIndex lockCount(CVPixelBufferRef pixelBuffer) noexcept;

}  // namespace lunvaris::platform
