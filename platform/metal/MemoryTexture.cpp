/*
 * Moves texels between a caller's buffer and shared pixel memory on the CPU. Each transfer checks
 * its region first, then waits for device work on that memory, and only then copies; a write ends
 * by telling the devices that the pixels changed. A refused call returns before touching either
 * buffer.
 */
#include "platform/metal/MemoryTexture.h"

#include <cstring>
#include <utility>

#include "platform/memory/PixelKernels.h"
#include "platform/metal/PixelFormat.h"

namespace lunvaris::platform {

MemoryTexture::MemoryTexture(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format, NSUInteger width,
                             NSUInteger height, NSUInteger bytesPerRow) noexcept
    : memory_(std::move(memory)),
      format_(format),
      width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow) {}

void MemoryTexture::getBytes(void* bytes, NSUInteger bytesPerRow, MTLRegion fromRegion,
                             NSUInteger mipmapLevel) const noexcept {
  if (bytes == nullptr || !accepts(fromRegion, mipmapLevel, bytesPerRow)) return;
  memory_->finishDeviceWork();
  const NSUInteger rowBytes = fromRegion.size.width * bytesPerPixel(format_);
  auto* destination = static_cast<std::uint8_t*>(bytes);
  const std::uint8_t* source = texel(fromRegion.origin);
  // Whole rows at the texture's own stride are one block: copy it at once.
  if (rowBytes == bytesPerRow && bytesPerRow == bytesPerRow_) {
    // With 16 four-byte pixels and both strides at 64, rows have no gaps, so 10 rows are one copy
    // of 640 bytes; a texture stride of 128 takes the loop below.
    std::memcpy(destination, source, rowBytes * fromRegion.size.height);
    return;
  }
  for (NSUInteger row = 0; row < fromRegion.size.height; ++row) {
    std::memcpy(destination + row * bytesPerRow, source + row * bytesPerRow_, rowBytes);
  }
}

bool MemoryTexture::getBytesExchangingRedAndBlue(void* bytes, NSUInteger bytesPerRow, MTLRegion fromRegion,
                                                 NSUInteger mipmapLevel) const noexcept {
  // The kernel swaps bytes within four-byte pixels, so other formats get false with nothing
  // written.
  if (bytes == nullptr || bytesPerPixel(format_) != 4 || !accepts(fromRegion, mipmapLevel, bytesPerRow)) {
    return false;
  }
  memory_->finishDeviceWork();
  copyPixelRowsExchangingRedAndBlue(static_cast<std::uint8_t*>(bytes), bytesPerRow, texel(fromRegion.origin),
                                    bytesPerRow_, fromRegion.size.width, fromRegion.size.height);
  return true;
}

void MemoryTexture::replaceRegion(MTLRegion region, NSUInteger mipmapLevel, const void* withBytes,
                                  NSUInteger bytesPerRow) noexcept {
  if (withBytes == nullptr || !accepts(region, mipmapLevel, bytesPerRow)) return;
  memory_->finishDeviceWork();
  const NSUInteger rowBytes = region.size.width * bytesPerPixel(format_);
  const auto* source = static_cast<const std::uint8_t*>(withBytes);
  std::uint8_t* destination = texel(region.origin);
  for (NSUInteger row = 0; row < region.size.height; ++row) {
    std::memcpy(destination + row * bytesPerRow_, source + row * bytesPerRow, rowBytes);
  }
  // Comes after the last row, so that no device is told to take pixels still being written.
  memory_->noteCpuWrite();
}

bool MemoryTexture::accepts(MTLRegion region, NSUInteger level, NSUInteger bytesPerRow) const noexcept {
  const MTLOrigin& origin = region.origin;
  const MTLSize& size = region.size;
  // Subtracting avoids the wrap that origin plus size could have, and the origin test before it
  // keeps the difference from going below zero. At width 100 and x 90, up to 10 pixels pass.
  return level == 0 && origin.z == 0 && size.depth == 1 && origin.x <= width_ &&
         size.width <= width_ - origin.x && origin.y <= height_ && size.height <= height_ - origin.y &&
         size.width * bytesPerPixel(format_) <= bytesPerRow;
}

std::uint8_t* MemoryTexture::texel(MTLOrigin origin) const noexcept {
  // At stride 64 with four-byte pixels, x 3 and y 2 give offset 2 * 64 + 3 * 4 = 140.
  return memory_->bytes() + origin.y * bytesPerRow_ + origin.x * bytesPerPixel(format_);
}

}  // namespace lunvaris::platform
