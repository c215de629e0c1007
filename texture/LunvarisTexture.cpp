#include "LunvarisTexture/texture/LunvarisTexture.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/memory/PixelKernels.h"

namespace {

constexpr std::uint32_t kAttributePixelFormatABGR = 0x41424752;  // 'ABGR'
constexpr std::int64_t kBytesPerPixel = 4;
// Blue 255, green 0, red 0, alpha 255 in the buffer's BGRA order; the bytes
// FF 00 00 FF read as the same word in either byte order.
constexpr std::uint32_t kOpaqueBluePixel = 0xFF0000FF;
// Rows of the read-back handled together: inside a core's L2 cache.
constexpr std::int64_t kReadBackBandBytes = 256 * 1024;

// One line on standard output, flushed so that it keeps its place among the host's own.
void printLine(const char* text) {
  std::puts(text);
  std::fflush(stdout);
}

CFRef<const CFDictionary> makeAttributeRecord() {
  const std::int64_t formatCode = kAttributePixelFormatABGR;
  const auto formatNumber =
      CFRef<const CFNumber>::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &formatCode));
  // Empty surface properties: surface backing with the defaults.
  const auto surfaceProperties =
      CFRef<const CFDictionary>::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0));
  const CFTypeRef keys[] = {kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferIOSurfacePropertiesKey};
  const CFTypeRef values[] = {formatNumber.get(), surfaceProperties.get()};
  return CFRef<const CFDictionary>::adopt(
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, std::size(keys)));
}

}  // namespace

LunvarisTexture::LunvarisTexture() : pixelBufferAttrs_(makeAttributeRecord()) {}

LunvarisTexture::~LunvarisTexture() {
  // Members would go in reverse order; references are dropped in declaration order.
  pixelBuffer_.reset();
  pixelBufferAttrs_.reset();
  cvMetalTextureCache_.reset();
  metalDevice_.reset();
  cvMetalTexture_.reset();
  metalTexture_.reset();
}

LunvarisTexture::LunvarisTexture(std::int64_t width, std::int64_t height) : LunvarisTexture() {
  const auto fail = [this](const char* message) {
    printLine(message);
    metalTextureAddress_ = kNoAddress;
  };
  // The sizes go to the platform as they came; it refuses the ones that wrap.
  const auto pixelWidth = static_cast<std::size_t>(width);
  const auto pixelHeight = static_cast<std::size_t>(height);

  metalDevice_ = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());

  const CVReturn bufferStatus =
      CVPixelBufferCreate(kCFAllocatorDefault, pixelWidth, pixelHeight, kCVPixelFormatType_32BGRA,
                          pixelBufferAttrs_.get(), pixelBuffer_.outReference());
  if (bufferStatus != kCVReturnSuccess || !pixelBuffer_) {
    fail("Error allocating pixel buffer");
    return;
  }

  const CVReturn cacheStatus = CVMetalTextureCacheCreate(kCFAllocatorDefault, nullptr, metalDevice_.get(),
                                                         nullptr, cvMetalTextureCache_.outReference());
  if (cacheStatus != kCVReturnSuccess || !cvMetalTextureCache_) {
    fail("Error creating Metal texture cache");
    return;
  }

  const CVReturn textureStatus = CVMetalTextureCacheCreateTextureFromImage(
      kCFAllocatorDefault, cvMetalTextureCache_.get(), pixelBuffer_.get(), nullptr, MTLPixelFormatBGRA8Unorm,
      pixelWidth, pixelHeight, 0, cvMetalTexture_.outReference());
  if (textureStatus != kCVReturnSuccess || !cvMetalTexture_) {
    fail("Error creating texture from image");
    return;
  }

  metalTexture_ = CFRef<MTLTexture>::retain(CVMetalTextureGetTexture(cvMetalTexture_.get()));
  if (!metalTexture_) {
    fail("Error creating texture from image");
    return;
  }

  metalTextureAddress_ = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(metalTexture_.get()));
}

CVPixelBufferRef LunvarisTexture::pixelBuffer() const { return pixelBuffer_.get(); }
void LunvarisTexture::setPixelBuffer(CVPixelBufferRef pixelBuffer) {
  pixelBuffer_ = CFRef<CVPixelBuffer>::retain(pixelBuffer);
}
CFRef<CVPixelBuffer>& LunvarisTexture::modifyPixelBuffer() { return pixelBuffer_; }

CFDictionaryRef LunvarisTexture::pixelBufferAttrs() const { return pixelBufferAttrs_.get(); }
void LunvarisTexture::setPixelBufferAttrs(CFDictionaryRef pixelBufferAttrs) {
  pixelBufferAttrs_ = CFRef<const CFDictionary>::retain(pixelBufferAttrs);
}
CFRef<const CFDictionary>& LunvarisTexture::modifyPixelBufferAttrs() { return pixelBufferAttrs_; }

CVMetalTextureCacheRef LunvarisTexture::cvMetalTextureCache() const { return cvMetalTextureCache_.get(); }
void LunvarisTexture::setCvMetalTextureCache(CVMetalTextureCacheRef cvMetalTextureCache) {
  cvMetalTextureCache_ = CFRef<CVMetalTextureCache>::retain(cvMetalTextureCache);
}
CFRef<CVMetalTextureCache>& LunvarisTexture::modifyCvMetalTextureCache() { return cvMetalTextureCache_; }

MTLDevice* LunvarisTexture::metalDevice() const { return metalDevice_.get(); }
void LunvarisTexture::setMetalDevice(MTLDevice* metalDevice) {
  metalDevice_ = CFRef<MTLDevice>::retain(metalDevice);
}
CFRef<MTLDevice>& LunvarisTexture::modifyMetalDevice() { return metalDevice_; }

CVMetalTextureRef LunvarisTexture::cvMetalTexture() const { return cvMetalTexture_.get(); }
void LunvarisTexture::setCvMetalTexture(CVMetalTextureRef cvMetalTexture) {
  cvMetalTexture_ = CFRef<CVMetalTexture>::retain(cvMetalTexture);
}
CFRef<CVMetalTexture>& LunvarisTexture::modifyCvMetalTexture() { return cvMetalTexture_; }

MTLTexture* LunvarisTexture::metalTexture() const { return metalTexture_.get(); }
void LunvarisTexture::setMetalTexture(MTLTexture* metalTexture) {
  metalTexture_ = CFRef<MTLTexture>::retain(metalTexture);
}
CFRef<MTLTexture>& LunvarisTexture::modifyMetalTexture() { return metalTexture_; }

std::int64_t LunvarisTexture::metalTextureAddress() const { return metalTextureAddress_; }
void LunvarisTexture::setMetalTextureAddress(std::int64_t metalTextureAddress) {
  metalTextureAddress_ = metalTextureAddress;
}
std::int64_t& LunvarisTexture::modifyMetalTextureAddress() { return metalTextureAddress_; }

void LunvarisTexture::destroyTexture() {
  // Without a cache there is nothing to flush, but the rest is still let go.
  if (CVMetalTextureCacheRef cache = cvMetalTextureCache()) CVMetalTextureCacheFlush(cache, 0);
  setMetalTexture(nullptr);
  setCvMetalTexture(nullptr);
  setPixelBuffer(nullptr);
  setMetalDevice(nullptr);
  setCvMetalTextureCache(nullptr);
}

void LunvarisTexture::fillColor() {
  if (pixelBuffer() == nullptr) return;
  CVPixelBufferLockBaseAddress(pixelBuffer(), 0);
  const std::size_t width = CVPixelBufferGetWidth(pixelBuffer());
  const std::size_t height = CVPixelBufferGetHeight(pixelBuffer());
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(pixelBuffer());
  auto* const base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixelBuffer()));

  // The last row must end inside the address space and rows must not overlap.
  std::size_t rowBytes = 0;
  std::size_t lastRowStart = 0;
  const bool layoutFits =
      height > 0 && !__builtin_mul_overflow(width, std::size_t{kBytesPerPixel}, &rowBytes) &&
      rowBytes <= bytesPerRow && !__builtin_mul_overflow(height - 1, bytesPerRow, &lastRowStart);
  if (base != nullptr && layoutFits) {
    lunvaris::platform::fillPixelRows(base, bytesPerRow, width, height, kOpaqueBluePixel);
  }
  CVPixelBufferUnlockBaseAddress(pixelBuffer(), 0);
}

CFRef<const CFData> LunvarisTexture::getTextureBytes() {
  MTLTexture* const texture = metalTexture();
  // A host may have stored anything in the field; only a live texture is read.
  if (CFGetTypeID(texture) != MTLTextureGetTypeID()) {
    printLine("Metal texture is not available");
    return nullptr;
  }
  const auto width = static_cast<std::int64_t>(texture->width());
  const auto height = static_cast<std::int64_t>(texture->height());
  std::int64_t bytesPerRow = 0;
  std::int64_t total = 0;
  if (width < 0 || height < 0 || __builtin_mul_overflow(width, kBytesPerPixel, &bytesPerRow) ||
      __builtin_mul_overflow(bytesPerRow, height, &total)) {
    return nullptr;
  }

  // The bytes go straight into the result, which owns them from the start. A
  // texture of the platform's copies and exchanges in one pass; any other is
  // read step by step: zeroed (what it does not write reads as zero), copied,
  // exchanged, a band of rows at a time so that the passes run in cache.
  auto* const bytes = static_cast<UInt8*>(CFAllocatorAllocate(kCFAllocatorDefault, total, 0));
  if (bytes == nullptr && total > 0) return nullptr;
  auto result = CFRef<const CFData>::adopt(
      CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, total, kCFAllocatorDefault));
  if (!result || total == 0) return result;
  const auto rowBytes = static_cast<std::size_t>(bytesPerRow);
  const auto columns = static_cast<NSUInteger>(width);
  const MTLRegion whole = MTLRegionMake2D(0, 0, columns, static_cast<NSUInteger>(height));
  if (texture->getBytesExchangingRedAndBlue(bytes, rowBytes, whole, 0)) {
    return result;
  }
  const std::int64_t bandRows = std::max<std::int64_t>(1, kReadBackBandBytes / bytesPerRow);
  for (std::int64_t y = 0; y < height; y += bandRows) {
    const std::int64_t rows = std::min(bandRows, height - y);
    UInt8* const band = bytes + y * bytesPerRow;
    std::memset(band, 0, static_cast<std::size_t>(rows * bytesPerRow));
    const MTLRegion region =
        MTLRegionMake2D(0, static_cast<NSUInteger>(y), columns, static_cast<NSUInteger>(rows));
    texture->getBytes(band, rowBytes, region, 0);
    lunvaris::platform::copyPixelRowsExchangingRedAndBlue(band, rowBytes, band, rowBytes, columns,
                                                          static_cast<std::size_t>(rows));
  }
  return result;
}
