#pragma once

// Textures whose texels live in CPU-visible pixel memory, which both kinds of
// device make.

#include <cstdint>
#include <memory>

#include "LunvarisTexture/platform/Metal.h"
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
};

}  // namespace lunvaris::platform
