#pragma once

// Textures whose texels live in CPU-visible pixel memory, which both kinds of
// device make.

#include <atomic>
#include <cstdint>
#include <memory>

#include "LunvarisTexture/platform/Metal.h"
#include "LunvarisTexture/platform/TexturePixels.h"
#include "platform/memory/PixelMemory.h"
#include "platform/objects/ObjectAccess.h"

namespace lunvaris::platform {

/// A texture whose texels the CPU reads and writes in `memory`, row after row
/// at `bytesPerRow`. Both kinds of device make these; before each access it
/// waits for the device work on the memory (PixelMemory::finishDeviceWork).
class MemoryTexture : public MTLTexture {
 public:
  MemoryTexture(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format, NSUInteger width,
                NSUInteger height, NSUInteger bytesPerRow) noexcept;

  NSUInteger width() const noexcept final { return width_; }
  NSUInteger height() const noexcept final { return height_; }
  MTLPixelFormat pixelFormat() const noexcept final { return format_; }
  void getBytes(void* bytes, NSUInteger bytesPerRow, MTLRegion fromRegion,
                NSUInteger mipmapLevel) const noexcept final;
  bool getBytesExchangingRedAndBlue(void* bytes, NSUInteger bytesPerRow, MTLRegion fromRegion,
                                    NSUInteger mipmapLevel) const noexcept final;
  void replaceRegion(MTLRegion region, NSUInteger mipmapLevel, const void* withBytes,
                     NSUInteger bytesPerRow) noexcept final;

  /// The texture behind an address a host hands in, if it is a live texture of the platform's.
  static const MemoryTexture* at(const MTLTexture* texture) noexcept;
  /// A CPU renderer's lock of the pixels (TexturePixels.h), after the device
  /// work on them; it fills `pixels`.
  void lockPixels(bool readOnly, LunvarisTexturePixels& pixels) const noexcept;
  /// Undoes one lock of the kind; false where none is held. A read-write
  /// unlock is a CPU write.
  bool unlockPixels(bool readOnly) const noexcept;

 protected:
  const std::shared_ptr<PixelMemory>& memory() const noexcept { return memory_; }
  NSUInteger bytesPerRow() const noexcept { return bytesPerRow_; }

 private:
  // A 2D region of level 0 inside the texture, whose rows fit the caller's stride.
  bool accepts(MTLRegion region, NSUInteger level, NSUInteger bytesPerRow) const noexcept;
  std::uint8_t* texel(MTLOrigin origin) const noexcept;

  LiveObject<ObjectKind::Texture> live_;
  std::shared_ptr<PixelMemory> memory_;
  MTLPixelFormat format_;
  NSUInteger width_;
  NSUInteger height_;
  NSUInteger bytesPerRow_;
  // Locks of the pixels held, read-only and read-write.
  mutable std::atomic<std::uint32_t> readLocks_{0};
  mutable std::atomic<std::uint32_t> writeLocks_{0};
};

}  // namespace lunvaris::platform
