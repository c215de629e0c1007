#pragma once

// The seam between the platform's calls and its two kinds of device: the
// software device (software/) and the Vulkan device (vulkan/). The default
// device (DefaultDevice.h) picks one; Core Video reaches it only through this.
// It declares what both kinds implement, and nothing of either alone.

#include <cstddef>
#include <memory>

#include "LunvarisTexture/platform/CoreVideo.h"
#include "LunvarisTexture/platform/Metal.h"
#include "platform/memory/PixelMemory.h"

namespace lunvaris::platform {

/// The kinds of device behind MTLCreateSystemDefaultDevice.
enum class DeviceKind { Software, Vulkan };

class DeviceBackend : public MTLDevice {
 public:
  virtual DeviceKind kind() const noexcept = 0;
  /// The longest side of a 2D texture the device makes.
  virtual NSUInteger maxTextureSide() const noexcept = 0;
  /// Whether the device makes no more textures (a lost device, or one a child
  /// process inherited through fork): the default device is then made anew.
  virtual bool retired() const noexcept = 0;
  /// A texture in `*textureOut`, owned by the caller, that views `memory` with
  /// the given row stride; or a status for what the device cannot do. The
  /// caller has checked the size against maxTextureSide and the memory against
  /// the rows.
  virtual CVReturn newTextureViewing(std::shared_ptr<PixelMemory> memory, MTLPixelFormat format,
                                     NSUInteger width, NSUInteger height, NSUInteger bytesPerRow,
                                     MTLTexture** textureOut) noexcept = 0;
  /// Memory of the device's own for a surface-backed pixel buffer of this
  /// size, zero-filled and mapped for the CPU, with the rows' stride (a
  /// multiple of kPixelRowAlignment) in `bytesPerRow`; textures the device
  /// makes from the buffer use it as it is. Null where the device has none to
  /// give: the buffer then gets shareable memory that it imports.
  virtual std::shared_ptr<PixelMemory> newSurfaceMemory(std::size_t width, std::size_t height,
                                                        std::size_t& bytesPerRow) noexcept = 0;
  /// Whether each texture keeps a copy of its pixels of its own in the
  /// process's memory, beside the memory it views (the Vulkan device's copy
  /// mode on a device whose memory is the CPU's).
  virtual bool copiesPixelsInProcessMemory() const noexcept = 0;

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

}  // namespace lunvaris::platform
