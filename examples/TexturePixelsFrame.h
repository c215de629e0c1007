#pragma once

// A texture's pixels as an FFmpeg frame, with no copy: the pixel buffer's
// B, G, R, A rows as they are, for an encoder to read or a download to write.

// FFmpeg's headers need <cstdint> first in C++ (for UINT64_C).
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

#include "LunvarisTexture/platform/TexturePixels.h"
#include "examples/FFmpegRefs.h"

/// A B, G, R, A frame over the pixels of `texture` (the published address
/// will do). The frame holds a lock of them with `lockFlags`
/// (LUNVARIS_TEXTURE_PIXELS_READ_ONLY, or 0 to write) until its last reference
/// goes, which must be before the texture ends; FFmpeg reads or writes the
/// rows while they are locked. Null where the pixels cannot be locked.
FrameRef texturePixelsFrame(const MTLTexture* texture, std::uint32_t lockFlags);
