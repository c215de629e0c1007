/*
 * Wraps a locked pixel buffer's memory as a BGRA frame without copying, and ties the unlock to the
 * release of the frame's last buffer reference.
 */
#include "examples/PixelBufferFrame.h"

#include <cstdint>

#include "LunvarisTexture/platform/CFRef.h"

namespace {

// What the frame's buffer holds until FFmpeg lets go of it.
struct Lock {
  CFRef<CVPixelBuffer> buffer;
  CVPixelBufferLockFlags flags;
};

void unlock(void* opaque, std::uint8_t*) {
  const auto* lock = static_cast<Lock*>(opaque);
  // Unlock comes before the delete, which drops the reference kept for this call.
  CVPixelBufferUnlockBaseAddress(lock->buffer.get(), lock->flags);
  delete lock;
}

}  // namespace

FrameRef pixelBufferFrame(CVPixelBufferRef buffer, CVPixelBufferLockFlags lockFlags) {
  FrameRef frame(av_frame_alloc());
  // Allocating the frame first means a failure here leaves no lock to undo.
  if (!frame || CVPixelBufferLockBaseAddress(buffer, lockFlags) != kCVReturnSuccess) return nullptr;
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(buffer);
  const std::size_t height = CVPixelBufferGetHeight(buffer);
  auto* lock = new Lock{CFRef<CVPixelBuffer>::retain(buffer), lockFlags};
  // The read-only flag makes av_frame_make_writable copy the rows instead of handing out locked
  // memory for writing.
  frame->buf[0] = av_buffer_create(base, bytesPerRow * height, &unlock, lock,
                                   lockFlags == kCVPixelBufferLock_ReadOnly ? AV_BUFFER_FLAG_READONLY : 0);
  // A failed av_buffer_create never calls its free callback, so the lock is released by hand.
  if (frame->buf[0] == nullptr) {
    unlock(lock, base);
    return nullptr;
  }
  frame->data[0] = base;
  frame->linesize[0] = static_cast<int>(bytesPerRow);
  frame->format = AV_PIX_FMT_BGRA;
  frame->width = static_cast<int>(CVPixelBufferGetWidth(buffer));
  frame->height = static_cast<int>(height);
  return frame;
}
