// Textures whose texels live in CPU-visible pixel memory.

#include <cstring>
#include <utility>

#include "platform/DeviceBackend.h"

namespace lunvaris::platform {
namespace {

// Copies `count` bytes of four-byte texels with bytes 0 and 2 of each exchanged:
// one byte shuffle per vector of texels.
[[gnu::always_inline]] inline void copyExchangingRedAndBlueLoop(std::uint8_t* destination,
                                                                const std::uint8_t* source,
                                                                std::size_t count) noexcept {
  using Texels = std::uint8_t __attribute__((vector_size(32)));
  // `i` runs on from the vector loop into the single-texel loop: 40 bytes are one vector of 32 and
  // two texels of 4. `count` must be a multiple of 4, or the last bytes are not copied.
  std::size_t i = 0;
  for (; i + sizeof(Texels) <= count; i += sizeof(Texels)) {
    Texels texels;
    // Loading and storing through memcpy lets rows start at any address, without vector alignment.
    std::memcpy(&texels, source + i, sizeof texels);
    // The indices repeat 2, 1, 0, 3 for each texel, so bytes 10 20 30 40 become 30 20 10 40 and
    // the fourth byte stays in place.
    texels = __builtin_shufflevector(texels, texels, 2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12,
                                     15, 18, 17, 16, 19, 22, 21, 20, 23, 26, 25, 24, 27, 30, 29, 28, 31);
    std::memcpy(destination + i, &texels, sizeof texels);
  }
  for (; i + 4 <= count; i += 4) {
    const std::uint8_t texel[4] = {source[i + 2], source[i + 1], source[i], source[i + 3]};
    std::memcpy(destination + i, texel, sizeof texel);
  }
}

#if defined(__x86_64__)
// The same loop with the wide shuffle, for CPUs that have it. Chosen at run
// time rather than by an ifunc, which ThreadSanitizer builds cannot load.
[[gnu::target("avx2")]] void copyExchangingRedAndBlueWide(std::uint8_t* destination,
                                                          const std::uint8_t* source,
                                                          std::size_t count) noexcept {
  // The loop is always inlined, so its body is compiled here with this function's AVX2 target; a
  // plain call would run code built for the baseline CPU.
  copyExchangingRedAndBlueLoop(destination, source, count);
}
#endif

void copyExchangingRedAndBlue(std::uint8_t* destination, const std::uint8_t* source,
                              std::size_t count) noexcept {
#if defined(__x86_64__)
  // Asked once and kept, because this function runs for each row.
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) {
    copyExchangingRedAndBlueWide(destination, source, count);
    return;
  }
#endif
  copyExchangingRedAndBlueLoop(destination, source, count);
}

}  // namespace

// Shares ownership of the memory, so the texels live at least as long as the texture. The size and
// stride are taken as given: `accepts` checks regions against the width and height, not against
// the memory.
MemoryTexture::MemoryTexture(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format,
                             NSUInteger width, NSUInteger height, NSUInteger bytesPerRow) noexcept
    : memory_(std::move(memory)),
      format_(format),
      width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow) {}

// A refused call leaves the destination untouched and reports nothing.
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
  // The two strides are independent. Ten texels of 4 bytes copy 40 bytes per row, and any padding
  // after them in the destination is not written.
  for (NSUInteger row = 0; row < fromRegion.size.height; ++row) {
    std::memcpy(destination + row * bytesPerRow, source + row * bytesPerRow_, rowBytes);
  }
}

// Returns false, with nothing written, for a refused region or a format that is not 4 bytes per
// texel. The exchange is the same for both four-byte formats: it swaps positions and never looks
// at the order.
bool MemoryTexture::getBytesExchangingRedAndBlue(void* bytes, NSUInteger bytesPerRow,
                                                 MTLRegion fromRegion,
                                                 NSUInteger mipmapLevel) const noexcept {
  if (bytes == nullptr || bytesPerPixel(format_) != 4 || !accepts(fromRegion, mipmapLevel, bytesPerRow)) {
    return false;
  }
  memory_->finishDeviceWork();
  const NSUInteger rowBytes = fromRegion.size.width * 4;
  auto* destination = static_cast<std::uint8_t*>(bytes);
  const std::uint8_t* source = texel(fromRegion.origin);
  for (NSUInteger row = 0; row < fromRegion.size.height; ++row) {
    copyExchangingRedAndBlue(destination + row * bytesPerRow, source + row * bytesPerRow_, rowBytes);
  }
  return true;
}

// The reverse of getBytes: the caller's stride now steps the source and the texture's own stride
// the destination. Texels outside the region and row padding keep their bytes.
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
}

bool MemoryTexture::accepts(MTLRegion region, NSUInteger level, NSUInteger bytesPerRow) const noexcept {
  // Each origin is checked before it is subtracted, so the unsigned difference cannot wrap, as a
  // sum of origin and size could. With width 100, origin 90 and size 20, the test is 20 <= 10 and
  // fails. An empty region passes, even at the far edge.
  const MTLOrigin& origin = region.origin;
  const MTLSize& size = region.size;
  return level == 0 && origin.z == 0 && size.depth == 1 && origin.x <= width_ &&
         size.width <= width_ - origin.x && origin.y <= height_ && size.height <= height_ - origin.y &&
         size.width * bytesPerPixel(format_) <= bytesPerRow;
}

// Call only with an origin that `accepts` has passed. At x 3, y 2 with a stride of 256 and 4 bytes
// per texel, the offset is 2 * 256 + 3 * 4 = 524.
std::uint8_t* MemoryTexture::texel(MTLOrigin origin) const noexcept {
  return memory_->bytes() + origin.y * bytesPerRow_ + origin.x * bytesPerPixel(format_);
}

NSUInteger bytesPerPixel(MTLPixelFormat format) noexcept {
  switch (format) {
    case MTLPixelFormatR8Unorm:
      return 1;
    case MTLPixelFormatRGBA8Unorm:
    case MTLPixelFormatBGRA8Unorm:
      return 4;
    case MTLPixelFormatRGBA16Float:
      return 8;
    case MTLPixelFormatInvalid:
      break;
  }
  // Reached for the invalid format and for values outside the enumerators. Zero also fails the
  // four-byte test in getBytesExchangingRedAndBlue.
  return 0;
}

}  // namespace lunvaris::platform
