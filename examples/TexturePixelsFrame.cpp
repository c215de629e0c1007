/*
 * Locks a texture's pixels and wraps them in an FFmpeg buffer whose free callback unlocks them, so
 * the lock lasts as long as the buffer's last reference.
 */
#include "examples/TexturePixelsFrame.h"

namespace {

// What the frame's buffer holds until FFmpeg lets go of it.
struct Lock {
  const MTLTexture* texture;
  std::uint32_t flags;
};

void unlock(void* opaque, std::uint8_t*) {
  const auto* lock = static_cast<Lock*>(opaque);
  LunvarisTextureUnlockPixels(lock->texture, lock->flags);
  delete lock;
}

}  // namespace

FrameRef texturePixelsFrame(const MTLTexture* texture, std::uint32_t lockFlags) {
  FrameRef frame(av_frame_alloc());
  LunvarisTexturePixels pixels{};
  // The frame is tested first, so that a failed allocation leaves no lock behind.
  if (!frame || LunvarisTextureLockPixels(texture, lockFlags, &pixels) != 1) return nullptr;
  auto* base = static_cast<std::uint8_t*>(pixels.baseAddress);
  auto* lock = new Lock{texture, lockFlags};
  frame->buf[0] =
      av_buffer_create(base, pixels.bytesPerRow * pixels.height, &unlock, lock,
                       lockFlags == LUNVARIS_TEXTURE_PIXELS_READ_ONLY ? AV_BUFFER_FLAG_READONLY : 0);
  // av_buffer_create does not call the callback when it fails, so the lock is released here.
  if (frame->buf[0] == nullptr) {
    unlock(lock, base);
    return nullptr;
  }
  frame->data[0] = base;
  frame->linesize[0] = static_cast<int>(pixels.bytesPerRow);
  frame->format = AV_PIX_FMT_BGRA;
  frame->width = static_cast<int>(pixels.width);
  frame->height = static_cast<int>(pixels.height);
  return frame;
}
