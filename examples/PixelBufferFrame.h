#pragma once

// The texture's pixel buffer as an FFmpeg frame, with no copy: its B, G, R, A
// rows as they are, for an encoder to read or a download to write.

// FFmpeg's headers need <cstdint> first in C++ (for UINT64_C).
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

#include "LunvarisTexture/platform/CoreVideo.h"
#include "examples/FFmpegRefs.h"

/// A B, G, R, A frame over the buffer's memory. The frame holds a lock of the
/// buffer with `lockFlags` (kCVPixelBufferLock_ReadOnly, or 0 to write) and a
/// reference to it until its last reference goes, so FFmpeg reads or writes
/// the rows while they are locked; null where the buffer cannot be locked.
FrameRef pixelBufferFrame(CVPixelBufferRef buffer, CVPixelBufferLockFlags lockFlags);
