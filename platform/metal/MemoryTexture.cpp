/*
 * Copies texels between a caller's buffer and pixel memory shared with devices, and lends that
 * memory out directly through pixel locks. Every path waits for the device's work before the CPU
 * touches the bytes, and every path that writes tells the device afterwards, so neither side works
 * on stale pixels. Region calls first go through one bounds check, and address arithmetic relies
 * on it. The two C functions at the end turn a host's address into a live texture before they use
 * the lock counts.
 */
#include "platform/metal/MemoryTexture.h"

#include <cstring>
#include <utility>

#include "platform/memory/PixelKernels.h"
#include "platform/metal/PixelFormat.h"

namespace lunvaris::platform {

// Checks nothing: the caller must make sure that `height` rows of `bytesPerRow` bytes fit in the
// memory, since the bounds check below compares regions with the texture's size only.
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
    std::memcpy(destination, source, rowBytes * fromRegion.size.height);
    return;
  }
  // Strides differ or the region is narrower than a row, so only `rowBytes` are copied per row and
  // the padding in the caller's buffer stays untouched.
  for (NSUInteger row = 0; row < fromRegion.size.height; ++row) {
    std::memcpy(destination + row * bytesPerRow, source + row * bytesPerRow_, rowBytes);
  }
}

bool MemoryTexture::getBytesExchangingRedAndBlue(void* bytes, NSUInteger bytesPerRow, MTLRegion fromRegion,
                                                 NSUInteger mipmapLevel) const noexcept {
  // Swapping needs four-byte texels; false means that nothing was written.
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
  // Waiting first keeps a device copy still under way from landing on top of the new texels.
  memory_->finishDeviceWork();
  const NSUInteger rowBytes = region.size.width * bytesPerPixel(format_);
  const auto* source = static_cast<const std::uint8_t*>(withBytes);
  std::uint8_t* destination = texel(region.origin);
  for (NSUInteger row = 0; row < region.size.height; ++row) {
    std::memcpy(destination + row * bytesPerRow_, source + row * bytesPerRow, rowBytes);
  }
  memory_->noteCpuWrite();
}

const MemoryTexture* MemoryTexture::at(const MTLTexture* texture) noexcept {
  // Any address a host hands in: only a live texture is asked what it is.
  return dynamic_cast<const MemoryTexture*>(liveObject<const MTLTexture>(texture));
}

void MemoryTexture::lockPixels(bool readOnly, LunvarisTexturePixels& pixels) const noexcept {
  memory_->finishDeviceWork();
  (readOnly ? readLocks_ : writeLocks_).fetch_add(1, std::memory_order_relaxed);
  pixels = {.baseAddress = memory_->bytes(),
            .bytesPerRow = bytesPerRow_,
            .width = width_,
            .height = height_,
            .pixelFormat = static_cast<std::uint32_t>(format_)};
}

bool MemoryTexture::unlockPixels(bool readOnly) const noexcept {
  // The exchange reloads `count` when it fails, so the count never drops below zero: if two
  // threads undo a single lock, one takes 1 to 0 and the other then sees 0 and returns false.
  std::atomic<std::uint32_t>& locks = readOnly ? readLocks_ : writeLocks_;
  std::uint32_t count = locks.load(std::memory_order_relaxed);
  do {
    if (count == 0) return false;
  } while (!locks.compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
  // What the CPU wrote reaches a device that keeps the pixels in memory of its own.
  if (!readOnly) memory_->noteCpuWrite();
  return true;
}

bool MemoryTexture::accepts(MTLRegion region, NSUInteger level, NSUInteger bytesPerRow) const noexcept {
  const MTLOrigin& origin = region.origin;
  const MTLSize& size = region.size;
  // Each origin is tested before it is subtracted, as unsigned values would wrap: with width 100,
  // origin 90 leaves 10 texels, so a width of 20 is refused. An empty region passes and copies
  // nothing.
  return level == 0 && origin.z == 0 && size.depth == 1 && origin.x <= width_ &&
         size.width <= width_ - origin.x && origin.y <= height_ && size.height <= height_ - origin.y &&
         size.width * bytesPerPixel(format_) <= bytesPerRow;
}

std::uint8_t* MemoryTexture::texel(MTLOrigin origin) const noexcept {
  // With a stride of 64 and four-byte texels, origin (2, 3) lies at 3 * 64 + 2 * 4 = byte 200.
  return memory_->bytes() + origin.y * bytesPerRow_ + origin.x * bytesPerPixel(format_);
}

}  // namespace lunvaris::platform

using lunvaris::platform::MemoryTexture;

int LunvarisTextureLockPixels(const MTLTexture* texture, std::uint32_t lockFlags,
                              LunvarisTexturePixels* pixels) {
  const MemoryTexture* memoryTexture = MemoryTexture::at(texture);
  if (memoryTexture == nullptr || pixels == nullptr || (lockFlags & ~LUNVARIS_TEXTURE_PIXELS_READ_ONLY) != 0)
    return 0;
  memoryTexture->lockPixels(lockFlags == LUNVARIS_TEXTURE_PIXELS_READ_ONLY, *pixels);
  return 1;
}

int LunvarisTextureUnlockPixels(const MTLTexture* texture, std::uint32_t lockFlags) {
  const MemoryTexture* memoryTexture = MemoryTexture::at(texture);
  // The flags must match those of the lock, because each kind has its own count.
  if (memoryTexture == nullptr || (lockFlags & ~LUNVARIS_TEXTURE_PIXELS_READ_ONLY) != 0) return 0;
  return memoryTexture->unlockPixels(lockFlags == LUNVARIS_TEXTURE_PIXELS_READ_ONLY) ? 1 : 0;
}
