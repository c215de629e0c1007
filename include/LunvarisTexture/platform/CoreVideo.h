#pragma once

// Core Video as the render target uses it: pixel buffers, the Metal texture
// cache, and Metal textures that view a pixel buffer's memory.

#include <cstddef>
#include <cstdint>

#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/LunvarisExport.h"
#include "LunvarisTexture/platform/Metal.h"

using CVReturn = std::int32_t;
using OSType = std::uint32_t;
using CVOptionFlags = std::uint64_t;
using CVPixelBufferLockFlags = CVOptionFlags;

constexpr CVReturn kCVReturnSuccess = 0;
constexpr CVReturn kCVReturnError = -6660;
constexpr CVReturn kCVReturnInvalidArgument = -6661;
constexpr CVReturn kCVReturnAllocationFailed = -6662;
constexpr CVReturn kCVReturnInvalidPixelFormat = -6680;
constexpr CVReturn kCVReturnInvalidSize = -6681;
constexpr CVReturn kCVReturnPixelBufferNotMetalCompatible = -6684;

constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;  // 'BGRA'
constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

namespace lunvaris::platform {
class PixelBuffer;
class TextureCache;
class CoreVideoTexture;
}  // namespace lunvaris::platform

/// A Core Video buffer: a pixel buffer or a Core Video Metal texture.
class LUNVARIS_EXPORT CVBuffer : public CFObject {
  friend class CVPixelBuffer;
  friend class CVMetalTexture;
  explicit CVBuffer(Kind kind) noexcept : CFObject(kind) {}
};
class LUNVARIS_EXPORT CVPixelBuffer : public CVBuffer {
  friend class lunvaris::platform::PixelBuffer;
  CVPixelBuffer() noexcept;
};
class LUNVARIS_EXPORT CVMetalTexture : public CVBuffer {
  friend class lunvaris::platform::CoreVideoTexture;
  CVMetalTexture() noexcept;
};
class LUNVARIS_EXPORT CVMetalTextureCache : public CFObject {
  friend class lunvaris::platform::TextureCache;
  CVMetalTextureCache() noexcept;
};

using CVBufferRef = CVBuffer*;
using CVImageBufferRef = CVBufferRef;
using CVPixelBufferRef = CVPixelBuffer*;
using CVMetalTextureRef = CVMetalTexture*;
using CVMetalTextureCacheRef = CVMetalTextureCache*;

/// Attribute keys. A dictionary under the surface key asks for a buffer in one
/// shareable memory block, which is what a Metal texture can view.
LUNVARIS_EXPORT extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
LUNVARIS_EXPORT extern const CFStringRef kCVPixelBufferIOSurfacePropertiesKey;

/// A new zero-filled pixel buffer in `*pixelBufferOut`, owned by the caller.
/// Only the BGRA format is made; rows are padded to a multiple of 64 bytes.
/// Refuses a zero size or one above the signed 64-bit range (a negative size
/// that came through `size_t`) with kCVReturnInvalidSize, a byte count that
/// overflows with kCVReturnInvalidSize, and one that the process cannot have
/// (above physical memory, its memory cgroup's limit or RLIMIT_AS) or that
/// cannot be allocated with kCVReturnAllocationFailed. A surface-backed
/// buffer's memory is reserved when it is made.
LUNVARIS_EXPORT CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, std::size_t width, std::size_t height,
                                             OSType pixelFormatType, CFDictionaryRef pixelBufferAttributes,
                                             CVPixelBufferRef* pixelBufferOut) noexcept;
/// Lock and unlock bracket CPU access; the base address is given while locked.
LUNVARIS_EXPORT CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer,
                                                      CVPixelBufferLockFlags lockFlags) noexcept;
LUNVARIS_EXPORT CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer,
                                                        CVPixelBufferLockFlags unlockFlags) noexcept;
LUNVARIS_EXPORT std::size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer) noexcept;
LUNVARIS_EXPORT std::size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer) noexcept;
LUNVARIS_EXPORT std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer) noexcept;
LUNVARIS_EXPORT OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer) noexcept;
/// The first byte of row 0 while the buffer is locked; null otherwise.
LUNVARIS_EXPORT void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer) noexcept;

/// A new texture cache for `metalDevice` in `*cacheOut`, owned by the caller.
/// Refuses an absent device with kCVReturnInvalidArgument.
LUNVARIS_EXPORT CVReturn CVMetalTextureCacheCreate(CFAllocatorRef allocator, CFDictionaryRef cacheAttributes,
                                                   MTLDevice* metalDevice, CFDictionaryRef textureAttributes,
                                                   CVMetalTextureCacheRef* cacheOut) noexcept;
/// A new Core Video Metal texture in `*textureOut`, owned by the caller, whose
/// Metal texture views the image's memory with its row stride. Refuses a buffer
/// that is not surface-backed, a format or size that is not the buffer's, a plane
/// other than 0, and a side above the device's limit of 16384.
LUNVARIS_EXPORT CVReturn CVMetalTextureCacheCreateTextureFromImage(
    CFAllocatorRef allocator, CVMetalTextureCacheRef textureCache, CVImageBufferRef sourceImage,
    CFDictionaryRef textureAttributes, MTLPixelFormat pixelFormat, std::size_t width, std::size_t height,
    std::size_t planeIndex, CVMetalTextureRef* textureOut) noexcept;
/// The Metal texture of a Core Video Metal texture, borrowed.
LUNVARIS_EXPORT MTLTexture* CVMetalTextureGetTexture(CVMetalTextureRef image) noexcept;
/// Always safe to call: anything that is no live cache is left alone.
LUNVARIS_EXPORT void CVMetalTextureCacheFlush(CVMetalTextureCacheRef textureCache,
                                              CVOptionFlags options) noexcept;
