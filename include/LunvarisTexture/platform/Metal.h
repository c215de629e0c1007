#pragma once

// Metal as the render target uses it: the default device and its textures.

#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/LunvarisExport.h"

using NSUInteger = unsigned long;

enum MTLPixelFormat : NSUInteger {
  MTLPixelFormatInvalid = 0,
  MTLPixelFormatR8Unorm = 10,
  MTLPixelFormatRGBA8Unorm = 70,
  MTLPixelFormatBGRA8Unorm = 80,
  MTLPixelFormatRGBA16Float = 115,
};

struct MTLOrigin {
  NSUInteger x, y, z;
};
struct MTLSize {
  NSUInteger width, height, depth;
};
struct MTLRegion {
  MTLOrigin origin;
  MTLSize size;
};

/// Origin (x, y, 0), size (width, height, 1).
constexpr MTLRegion MTLRegionMake2D(NSUInteger x, NSUInteger y, NSUInteger width,
                                    NSUInteger height) noexcept {
  return {{x, y, 0}, {width, height, 1}};
}

/// What a texture with memory of its own is made from.
struct MTLTextureDescriptor {
  MTLPixelFormat pixelFormat;
  NSUInteger width;
  NSUInteger height;
};

/// A 2D texture with one mipmap level. Its address stays the same for as long
/// as any reference to it is held. A host may derive textures of its own: they
/// are textures to every platform call, as the platform's are.
class LUNVARIS_EXPORT MTLTexture : public CFObject {
 public:
  virtual NSUInteger width() const noexcept = 0;
  virtual NSUInteger height() const noexcept = 0;
  virtual MTLPixelFormat pixelFormat() const noexcept = 0;

  /// Copies the region's texels, in the texture's own byte order, to `bytes`:
  /// row r of the region starts at `bytes + r * bytesPerRow`. Copies nothing for
  /// a region outside the texture, a level other than 0, or a `bytesPerRow`
  /// shorter than a row of the region.
  virtual void getBytes(void* bytes, NSUInteger bytesPerRow, MTLRegion fromRegion,
                        NSUInteger mipmapLevel) const noexcept = 0;
  /// getBytes for a texture of four-byte texels that also exchanges bytes 0 and
  /// 2 of every texel on the way, reading each texel once. It copies, and
  /// answers true, only where getBytes would copy the region; otherwise it
  /// writes nothing and answers false. This default, for textures that only
  /// have getBytes, always answers false.
  virtual bool getBytesExchangingRedAndBlue(void* /*bytes*/, NSUInteger /*bytesPerRow*/,
                                            MTLRegion /*fromRegion*/,
                                            NSUInteger /*mipmapLevel*/) const noexcept {
    return false;
  }
  /// The reverse of getBytes: writes texels from `withBytes` into the region,
  /// under the same refusals. This is how a renderer outside the library draws.
  virtual void replaceRegion(MTLRegion region, NSUInteger mipmapLevel, const void* withBytes,
                             NSUInteger bytesPerRow) noexcept = 0;

 protected:
  MTLTexture() noexcept;
};

/// A GPU device. A host may derive devices of its own; only the platform's own
/// make texture caches.
class LUNVARIS_EXPORT MTLDevice : public CFObject {
 public:
  /// A new zero-filled texture with memory of its own, owned by the caller; null
  /// for an unknown format or a side of zero or above the device's limit.
  virtual MTLTexture* newTextureWithDescriptor(const MTLTextureDescriptor& descriptor) noexcept = 0;

 protected:
  MTLDevice() noexcept;
};

/// The kind (CFGetTypeID) of every texture, the platform's and the hosts' own.
LUNVARIS_EXPORT CFTypeID MTLTextureGetTypeID() noexcept;

/// The system's default device, owned by the caller; null when there is none.
LUNVARIS_EXPORT MTLDevice* MTLCreateSystemDefaultDevice() noexcept;
