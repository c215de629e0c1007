#pragma once

// The seam between the platform's calls and its two kinds of device: the
// software device (platform/software/) and the Vulkan device (platform/vulkan/).
// MTLCreateSystemDefaultDevice picks one; Core Video reaches it only through this.

#include <memory>

#include "platform/CoreVideo.h"
#include "platform/Metal.h"
#include "platform/PixelMemory.h"
#include "platform/PlatformInternals.h"

namespace lunvaris::platform {

class DeviceBackend : public MTLDevice {
 public:
  /// The longest side of a 2D texture the device makes.
  virtual NSUInteger maxTextureSide() const noexcept = 0;
  /// A texture in `*textureOut`, owned by the caller, that views `memory` with
  /// the given row stride; or a status for what the device cannot do. The
  /// caller has checked the size against maxTextureSide and the memory against
  /// the rows.
  virtual CVReturn newTextureViewing(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format,
                                     NSUInteger width, NSUInteger height, NSUInteger bytesPerRow,
                                     MTLTexture** textureOut) noexcept = 0;
  virtual testing::DeviceKind kind() const noexcept = 0;
  /// Memory of the device's own for a surface-backed pixel buffer of this
  /// size, zero-filled and mapped for the CPU, with the rows' stride (a
  /// multiple of kPixelRowAlignment) in `bytesPerRow`; textures the device
  /// makes from the buffer use it as it is. Null where the device has none to
  /// give: the buffer then gets shareable memory that it imports.
  virtual std::shared_ptr<PixelMemory> newSurfaceMemory(std::size_t, std::size_t, std::size_t&) noexcept {
    return nullptr;
  }

 protected:
  DeviceBackend() noexcept = default;
  /// Lets go of the process's default device if this was it.
  ~DeviceBackend() override;
};

/// A new device of each kind, owned by the caller; null when it cannot be had.
/// A failed Vulkan device leaves nothing behind and prints nothing. The Vulkan
/// device is built where the Vulkan headers are (LUNVARIS_VULKAN_DEVICE).
DeviceBackend* makeSoftwareDevice() noexcept;
DeviceBackend* makeVulkanDevice() noexcept;

/// newSurfaceMemory of the process's default device, if one is alive: the
/// buffer is made before any texture, so the device it is for is not known.
std::shared_ptr<PixelMemory> newSurfaceMemoryOfDefaultDevice(std::size_t width, std::size_t height,
                                                             std::size_t& bytesPerRow) noexcept;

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

  LiveObject<testing::PlatformObjectKind::MTLTexture> live_;
  std::shared_ptr<PixelMemory> memory_;
  MTLPixelFormat format_;
  NSUInteger width_;
  NSUInteger height_;
  NSUInteger bytesPerRow_;
};

}  // namespace lunvaris::platform
