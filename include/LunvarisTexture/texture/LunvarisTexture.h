#pragma once

#include <cstdint>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"
#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/LunvarisExport.h"
#include "LunvarisTexture/platform/Metal.h"
#include "LunvarisTexture/texture/LunvarisTextureVersion.h"

/// An off-screen render target: a Metal texture that views the memory of a
/// surface-backed pixel buffer, so that a renderer and the CPU see the same
/// pixels.
///
/// Ownership: the instance holds one counted reference to each object in its
/// fields and drops them, in declaration order, when it ends. Getters return
/// borrowed pointers, valid while the field holds them; setters retain the new
/// object and drop the old one, without any check. `metalTextureAddress` owns
/// nothing.
///
/// Failures print one line on standard output and end the operation early; the
/// host sees -1 (creation) or no result (read-back).
///
/// Threading: none inside. Use an instance from one thread at a time.
///
/// Every member is virtual, so a subclass may override any of them; fill,
/// read-back and teardown reach the fields only through the accessors.
class LUNVARIS_EXPORT LunvarisTexture {
 public:
  /// The address of no texture.
  static constexpr std::int64_t kNoAddress = -1;

  /// `init`: an empty instance, holding no platform objects; address -1.
  LunvarisTexture();
  /// `initWithWidth:height:`: makes the device, a pixel buffer of this size, a
  /// texture cache and a texture that views the buffer, and publishes the
  /// texture's address. On a failing step prints its line and keeps what the
  /// earlier steps made; the address stays -1. The sizes reach the platform
  /// unchanged.
  LunvarisTexture(std::int64_t width, std::int64_t height);
  /// Drops the held references in declaration order; does nothing else.
  virtual ~LunvarisTexture();

  LunvarisTexture(const LunvarisTexture&) = delete;
  LunvarisTexture& operator=(const LunvarisTexture&) = delete;

  // For each field: read, write, and in-place modify.
  virtual CVPixelBufferRef pixelBuffer() const;
  virtual void setPixelBuffer(CVPixelBufferRef pixelBuffer);
  virtual CFRef<CVPixelBuffer>& modifyPixelBuffer();

  /// The attribute record the pixel buffer is requested with; every instance
  /// has its own.
  virtual CFDictionaryRef pixelBufferAttrs() const;
  virtual void setPixelBufferAttrs(CFDictionaryRef pixelBufferAttrs);
  virtual CFRef<const CFDictionary>& modifyPixelBufferAttrs();

  virtual CVMetalTextureCacheRef cvMetalTextureCache() const;
  virtual void setCvMetalTextureCache(CVMetalTextureCacheRef cvMetalTextureCache);
  virtual CFRef<CVMetalTextureCache>& modifyCvMetalTextureCache();

  virtual MTLDevice* metalDevice() const;
  virtual void setMetalDevice(MTLDevice* metalDevice);
  virtual CFRef<MTLDevice>& modifyMetalDevice();

  virtual CVMetalTextureRef cvMetalTexture() const;
  virtual void setCvMetalTexture(CVMetalTextureRef cvMetalTexture);
  virtual CFRef<CVMetalTexture>& modifyCvMetalTexture();

  /// Storing a texture leaves `metalTextureAddress` as it was.
  virtual MTLTexture* metalTexture() const;
  virtual void setMetalTexture(MTLTexture* metalTexture);
  virtual CFRef<MTLTexture>& modifyMetalTexture();

  /// The address of the texture that creation made, or -1; any value may be stored.
  virtual std::int64_t metalTextureAddress() const;
  virtual void setMetalTextureAddress(std::int64_t metalTextureAddress);
  virtual std::int64_t& modifyMetalTextureAddress();

  /// Flushes the texture cache and drops the five platform objects; the address
  /// and the attribute record stay. Safe in every state and more than once.
  virtual void destroyTexture();
  /// Paints every pixel of the pixel buffer opaque blue (bytes FF 00 00 FF in
  /// the buffer's BGRA order), leaving row padding as it is. Without a buffer
  /// it does nothing.
  virtual void fillColor();
  /// The texture's pixels as width x height x 4 packed RGBA bytes, row 0 first,
  /// owned by the caller; none (after printing a line) when there is no texture.
  virtual CFRef<const CFData> getTextureBytes();

 private:
  CFRef<CVPixelBuffer> pixelBuffer_;
  CFRef<const CFDictionary> pixelBufferAttrs_;
  CFRef<CVMetalTextureCache> cvMetalTextureCache_;
  CFRef<MTLDevice> metalDevice_;
  CFRef<CVMetalTexture> cvMetalTexture_;
  CFRef<MTLTexture> metalTexture_;
  std::int64_t metalTextureAddress_ = kNoAddress;
};
